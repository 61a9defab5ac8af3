// Reading of config.json into the file manager's settings.
#pragma once

#include <filesystem>
#include <string>

// Reads `path` (config.json) into `version`, `token` (only while empty), `producer_url`,
// `s3_url`, `cache_url`, `mimetype`, `sFilesPath` and `filesPath`, then logs the settings.
// Ends the run through `statuslogm`: 2 when the file cannot be opened, 3 when it is not JSON or
// a value cannot be taken as text.
void get_config_from_disk(std::filesystem::path path);

// The token as the log shows it: its first 4 characters and "***" when it has 12 or more,
// "***" when shorter, empty when empty.
std::string maskedToken(const std::string& token);
