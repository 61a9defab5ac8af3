/*
 * Defines the updater's path and version globals; each starts empty.
 */
#include "updater/updater_settings.h"

std::string localVersion;
std::string remoteVersion;
std::string localVersionFm;
std::string remoteVersionFm;
std::filesystem::path playerPath;
std::filesystem::path exePath;
