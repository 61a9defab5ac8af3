#include "updater/processes.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/logger.h"
#include "updater/updater_settings.h"

std::function<std::vector<ProcessEntry>()> processListSource = listProcesses;
unsigned processStopWaitMs = 7000;

void closePlayerProgram(std::string name) {
  try {
    const std::vector<ProcessEntry> processes = processListSource();
    logm("Searching for process " + name);
    // The list leaves this process out, whatever its name, so the updater never stops itself.
    bool found = false;
    for (const ProcessEntry& process : processes) {
      if (!exeNameMatches(process.exeFile, name)) continue;
      const std::string id = std::to_string(process.pid);
      logm("Process Found " + name);
      logm("ProcessId " + id);
      // The handle is closed at the end of this pass, once the termination was tried.
      const std::optional<ProcessHandle> handle =
          openProcessForTerminate(process.pid, process.exeFile);
      if (!handle) logAndThrow("Falha OpenProcess, " + id);
      if (!terminateProcess(*handle)) {
        logm("Failed terminating process " + name);
        logm("ProcessId " + id);
        throw std::runtime_error("Failed terminating process " + name);
      }
      logm("Terminating process " + name);
      logm("ProcessId " + id + " terminated.");
      found = true;
    }
    if (found) {
      logm("Process " + name + " Found");
      sleepMilliseconds(processStopWaitMs);
    } else {
      logm("Process " + name + " Not Found");
    }
  } catch (const std::exception&) {
    // Already logged where it happened: the search for this name ends and the update goes on.
  }
}

void reopenPlayerProgram() {
  logm("Executing SorvoPlayer.exe");
  startProgramDetached(playerPath / platformExecutableName("SorvoPlayer.exe"), playerPath);
}
