/*
 * Defines the file manager's process-wide settings with their starting values: the built-in API
 * and bucket URLs, paths at the current directory, and empty strings for the rest.
 */
#include "common/globals.h"

const char* const kDefaultProducerUrl = "https://api.example.com/";
const char* const kBucketUrlHttp = "http://storage.example.com/sorvo-media/";
const char* const kBucketUrlHttps = "https://storage.example.com/sorvo-media/";

std::string producer_url = kDefaultProducerUrl;
// Starts equal to bucket_url1, the http form of the bucket URL.
std::string s3_url = kBucketUrlHttp;
std::string bucket_url1 = kBucketUrlHttp;
std::string bucket_url2 = kBucketUrlHttps;
std::string cache_url;
std::string mimetype;

std::filesystem::path exeDirPath = ".";
std::filesystem::path exeFullPath = ".";
std::filesystem::path filesPath = ".";

std::string sFilesPath;
std::string version;
std::string instance_key;
std::string token;
