#include "updater/updater_run.h"

#include <exception>
#include <string>
#include <vector>

#include "common/globals.h"
#include "common/logger.h"
#include "common/program_paths.h"
#include "common/run_lock.h"
#include "common/storage_url.h"
#include "platform/platform.h"
#include "update/install.h"
#include "update/leftovers.h"
#include "update/package.h"
#include "update/update_settings.h"
#include "updater/processes.h"
#include "updater/updater_config.h"
#include "updater/updater_settings.h"
#include "updater/updater_stamp.h"

const char* const kUpdaterLockName = "updateq9.lock";

namespace {

// Downloads and unpacks `package`, stops the player and the file manager, and installs the
// package's files into `dir` with every `pattern` in their names replaced by `replacement`.
// The package's private folder is removed afterwards, also after a failure.
void installPackage(const std::string& package, const std::filesystem::path& dir,
                    const std::string& pattern, const std::string& replacement) {
  const PackageWorkspace workspace;
  downloadNewCompressedVersion(package);
  std::vector<std::string> names;
  decompressNewVersion(package, names);
  closePlayerProgram("SorvoPlayer.exe");
  closePlayerProgram("SorvoPlayerFileManager.exe");
  updateFiles(dir, names, pattern, replacement);
}

void updateFileManager() {
  installPackage("SorvoPlayerFileManager_" + architecture + ".zip", playerPath, "", "");
  logm("New FileManager updated !");
  updateVersionStr(localVersionFm, remoteVersionFm + "_" + architecture, "version_fm");
}

void updatePlayer() {
  installPackage("app_" + language + ".zip", playerPath / "resources", "_" + language + ".asar",
                 ".asar");
  logm("New player updated !");
  updateVersionStr(localVersion, remoteVersion, "version");
}

}  // namespace

bool wantsConsoleWindow(int argc, char** argv) {
  bool show = false;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "-v") show = true;
  }
  return show;
}

int updaterMain(int argc, char** argv) {
  openClosedStandardDescriptors();  // before any file of ours can take their numbers
  logForm = LogForm::Updater;
  ignoreBrokenPipe();  // a console reader that has gone must not end the run mid-way
  RunStart start;      // held to the end, the player's start included
  try {
    resolveProgramPaths(argc > 0 ? argv[0] : "", "updateq9", playerPath, exePath);
    // A second updater leaves everything, the player's start too, to the live one.
    start = startRunAlone(playerPath / kUpdaterLockName, exePath);
    if (!start.goOn) return kAnotherRunExitCode;
    initlog(exePath);
    logm("Iniciando updateq9 versao 2.71.07");
    if (!start.warning.empty()) logm(start.warning);
    logm("path: " + playerPath.string());
    showConsoleWindow(wantsConsoleWindow(argc, argv));
    removeLeftoversOfEndedRuns(playerPath);

    readLanguageArchitectureAndLocalVersions();
    logm("Local Player Version: " + localVersion + " Language: " + language);
    logm("Local FileManager Version: " + localVersionFm);
    logm("s3_url: " + s3_url);

    bool newPlayer = false;
    bool newFm = false;
    hasNewRemoteVersions(getS3Url(urlupdate + "tundrix_versions.json"), newPlayer, newFm);
    if (newFm) updateFileManager();
    if (newPlayer) updatePlayer();
  } catch (const std::exception& e) {
    logm(e.what());
  }
  reopenPlayerProgram();
  return 0;
}
