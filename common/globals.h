// Process-wide settings of the file manager, with their built-in defaults. The storage URL
// settings (`s3_url`, `bucket_url1`, `bucket_url2`) are also the updater's own: each program is
// its own process, so each reads and writes its own copy.
#pragma once

#include <filesystem>
#include <string>

// Built-in endpoints. The bucket is named once, in its http and https forms.
extern const char* const kDefaultProducerUrl;
extern const char* const kBucketUrlHttp;
extern const char* const kBucketUrlHttps;

extern std::string producer_url;  // web API base, ends in "/"
extern std::string s3_url;        // storage base that replaces the bucket URLs
extern std::string bucket_url1;   // http form of the bucket URL (never replaced)
extern std::string bucket_url2;   // https form of the bucket URL (never replaced)
extern std::string cache_url;     // base for song file names, or empty
extern std::string mimetype;      // suffix for song URLs, or empty

extern std::filesystem::path exeDirPath;   // working directory at start
extern std::filesystem::path exeFullPath;  // working directory joined with the executable name
extern std::filesystem::path filesPath;    // the files folder

extern std::string sFilesPath;    // raw text of the key files_path
extern std::string version;       // installed player version
extern std::string instance_key;  // machine identity sent to the web API
extern std::string token;         // bearer token of the web API
