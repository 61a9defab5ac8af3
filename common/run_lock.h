// One run at a time of each program in one player folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

// Exit code of a run that ended at once because another run of its program is live in its
// folder; neither program returns it otherwise.
constexpr int kAnotherRunExitCode = 75;

// What startRunAlone decided.
struct RunStart {
  bool goOn = true;     // false: another run of this program is live in the folder
  RunLock lock;         // held for the rest of the run when it goes on alone
  std::string warning;  // when not empty: the run goes on without the lock; log this line
};

// Takes the lock file `lockFile` (RunLock) for this run, before its logs are opened. When another
// live process holds it, writes "Outra execucao em andamento em <folder of lockFile>, execucao
// encerrada" to standard output and to the persistent log of the program at `programPath` only
// (`logOnlyToPersistentLog`) and gives `goOn` false: the caller ends the run at once with
// `kAnotherRunExitCode`. When the lock cannot be used (the file cannot be made or its file system
// keeps no locks), the run goes on as before there were locks and `warning` holds
// "Execucao sem trava, erro travando <lockFile>: <reason>".
RunStart startRunAlone(const std::filesystem::path& lockFile,
                       const std::filesystem::path& programPath);
