// Process-wide settings of the updater: where the player lives and which versions are installed
// and published. The storage URLs (`s3_url`, `bucket_url1`, `bucket_url2`, common/globals.h) and
// `urlupdate`, `language` and `architecture` (update/update_settings.h) are the updater's too:
// each program is its own process with its own copy.
#pragma once

#include <filesystem>
#include <string>

extern std::string localVersion;     // key version of config.json: the installed player
extern std::string remoteVersion;    // key version of the versions file: the newest player
extern std::string localVersionFm;   // key version_fm of config.json: version "_" architecture
extern std::string remoteVersionFm;  // key version_fm of the versions file, without architecture
extern std::filesystem::path playerPath;  // the player folder: the working directory at start
extern std::filesystem::path exePath;     // `playerPath` joined with the executable's file name
