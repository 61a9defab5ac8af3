#include "updater/updater_config.h"

#include <json/json.h>

#include <filesystem>

#include "common/globals.h"
#include "update/update_settings.h"
#include "update/versions.h"
#include "updater/updater_settings.h"

void readLanguageArchitectureAndLocalVersions() {
  // Read as a const value: a top level that is neither an object nor null throws instead of
  // being turned into an object.
  const Json::Value config = readConfigDocument(playerPath / "config.json");
  language = config["language"].asString();
  localVersion = config["version"].asString();
  s3_url = config["s3_url"].asString();
  localVersionFm = config["version_fm"].asString();
  if (localVersionFm.find("ia32") != std::string::npos) architecture = "ia32";
}

void hasNewRemoteVersions(std::string url, bool& newPlayer, bool& newFm) {
  newPlayer = false;
  newFm = false;
  const Json::Value versions = fetchVersionsFile(url);
  decideUpgrades(versions,
                 {{"Player", "version", "upgrade", VersionMatch::Equal, localVersion, remoteVersion,
                   newPlayer},
                  {"FileManager", "version_fm", "upgrade_fm", VersionMatch::Inside, localVersionFm,
                   remoteVersionFm, newFm}},
                 "Versoes Locais Mais Recentes");
}
