#include "filemanager/file_manager_main.h"

#include <algorithm>
#include <exception>

#include "common/globals.h"
#include "common/logger.h"
#include "common/program_paths.h"
#include "common/run_lock.h"
#include "filemanager/config.h"
#include "filemanager/snapshot.h"
#include "filemanager/status_file.h"
#include "filemanager/sync_run.h"
#include "platform/platform.h"

const char* const kFileManagerLockName = "SorvoPlayerFileManager.lock";

std::string adjustParam(std::string value) {
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  return value;
}

bool readOptions(int argc, char** argv) {
  bool show = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() != 2) continue;
    const bool hasValue = i + 1 < argc;
    if (argument == "-p" && hasValue) {
      filesPath = adjustParam(argv[i + 1]);
    } else if (argument == "-t" && hasValue) {
      token = adjustParam(argv[i + 1]);
    } else if (argument == "-v") {
      show = true;
    }
  }
  return show;
}

int fileManagerMain(int argc, char** argv) {
  openClosedStandardDescriptors();  // before any file of ours can take their numbers
  ignoreBrokenPipe();               // a console reader that has gone must not end the run mid-way
  RunStart start;                   // held to the very end, the failure lines below included
  try {
    getProgramPaths(argc > 0 ? argv[0] : "");
    // Before the logs: a run beside a live one must not empty the live run's log.
    start = startRunAlone(exeDirPath / kFileManagerLockName, exeFullPath);
    if (!start.goOn) return kAnotherRunExitCode;
    initlog(exeFullPath);
    logm("Iniciando SorvoPlayerFileManager, versao 2.71.08");
    if (!start.warning.empty()) logm(start.warning);
    showConsoleWindow(readOptions(argc, argv));
    instance_key = getInstanceKey();
    get_config_from_disk(exeDirPath / "config.json");
    synchronize();
    return 0;
  } catch (const AnotherRunError&) {
    return kAnotherRunExitCode;  // already logged; nothing of the other run was touched
  } catch (const RunEndingError&) {
    // Already logged, and written to the status file unless the files folders could not be
    // created.
    return 1;
  } catch (const std::exception& e) {
    logm(std::string("Erro inesperado, execucao encerrada: ") + e.what());
    return 1;
  }
}
