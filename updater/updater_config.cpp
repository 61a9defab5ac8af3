#include "updater/updater_config.h"

#include <json/json.h>

#include <filesystem>

#include "common/globals.h"
#include "common/logger.h"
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
  remoteVersion = versions["version"].asString();
  remoteVersionFm = versions["version_fm"].asString();
  logm("Remote Player Version: " + remoteVersion);
  logm("Remote FileManager Version: " + remoteVersionFm);

  for (const Json::Value& entry : versions["upgrade"]) {
    if (entry.asString() == localVersion) {
      if (acceptRemoteVersion(remoteVersion)) {
        logm("Versao Player Mais Recente Encontrada, " + remoteVersion);
        newPlayer = true;
      }
      break;
    }
  }
  for (const Json::Value& entry : versions["upgrade_fm"]) {
    if (localVersionFm.find(entry.asString()) != std::string::npos) {
      if (acceptRemoteVersion(remoteVersionFm)) {
        logm("Versao FileManager Mais Recente Encontrada, " + remoteVersionFm);
        newFm = true;
      }
      break;
    }
  }
  if (!newPlayer && !newFm) logm("Versoes Locais Mais Recentes");
}
