/*
 * Runs the refresh of the updater itself. The local config gives the language, the installed
 * updateq9 version and possibly the ia32 architecture; the versions file decides whether an
 * upgrade is due. Only then does a workspace host download, unpack and install, before the new
 * version is stamped. The steps share their values through the update globals.
 */
#include "update/refresh.h"

#include <json/json.h>

#include <stdexcept>
#include <vector>

#include "common/logger.h"
#include "common/storage_url.h"
#include "update/install.h"
#include "update/package.h"
#include "update/update_settings.h"
#include "update/versions.h"

void readLanguageArchitectureAndLocalVersions(std::filesystem::path dir, std::string& language,
                                              std::string& version, std::string& architecture) {
  const Json::Value config = readConfigDocument(dir / "config.json");
  language = config["language"].asString();
  version = config["version_q9"].asString();
  // Case-sensitive; without a match, architecture keeps whatever value it had.
  if (version.find("ia32") != std::string::npos) architecture = "ia32";
}

void hasNewRemoteVersions(std::string url, bool& newQ9) {
  newQ9 = false;
  const Json::Value versions = fetchVersionsFile(url);
  decideUpgrades(versions,
                 {{"updateq9", "version_q9", "upgrade_q9", VersionMatch::Inside, localVersionQ9,
                   remoteVersionQ9, newQ9}},
                 "Versao updateq9 Local Mais Recente \n");
}

void updateq9exe(std::filesystem::path dir) {
  try {
    logm("Checking update for updateq9.exe ...");
    readLanguageArchitectureAndLocalVersions(dir, language, localVersionQ9, architecture);
    logm("Local updateq9 Version: " + localVersionQ9);
    bool newQ9 = false;
    hasNewRemoteVersions(getS3Url(urlupdate + "tundrix_versions.json"), newQ9);
    if (!newQ9) return;

    const std::string package = "updateq9_" + architecture + ".zip";
    {
      // The workspace and its folder end before the stamp; a step that throws inside skips the
      // stamp.
      const PackageWorkspace workspace;
      downloadNewCompressedVersion(package);
      std::vector<std::string> names;
      decompressNewVersion(package, names);
      updateFiles(dir, names, "", "");
    }
    updateVersionStr(dir, localVersionQ9, remoteVersionQ9 + "_" + architecture, "version_q9");
    logm("New updateq9 updated ! \n");
  } catch (const std::exception& e) {
    logm(std::string(e.what()) + "\n\n");
  }
}
