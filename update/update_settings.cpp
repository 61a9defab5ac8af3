/*
 * Defines the update engine's globals, starting architecture at x64 and versions empty.
 */
#include "update/update_settings.h"

#include "common/globals.h"

std::string urlupdate = std::string(kBucketUrlHttp) + "tundrix/new01/";
std::string language;
std::string architecture = "x64";
std::string localVersionQ9;
std::string remoteVersionQ9;
