// One run at a time of each program in one player folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

// Exit code of a run that ended at once because another run of its program is live in its
// folder; neither program returns it otherwise.
constexpr int kAnotherRunExitCode = 75;

// What takeRunLock and startRunAlone decided.
struct RunStart {
  bool goOn = true;     // false: another run of this program is live in the folder
  bool held = false;    // the run holds `lock`
  RunLock lock;         // held for the rest of the run when it goes on alone
  std::string refusal;  // when `goOn` is false: "Outra execucao em andamento em <folder>,
                        // execucao encerrada"
  std::string warning;  // when not empty: the run goes on without the lock; log this line
};

// Takes the lock file `lockFile` (RunLock) for this run and logs nothing. When another live
// process holds it, `goOn` is false and `refusal` names the folder of `lockFile`: the caller
// ends the run at once with `kAnotherRunExitCode`. When the lock cannot be used (the file cannot
// be opened, as one of another account, or made, or its file system keeps no locks), the run
// goes on as before there were locks and `warning` holds "Execucao sem trava, erro travando
// <lockFile>: <reason>".
RunStart takeRunLock(const std::filesystem::path& lockFile);

// As takeRunLock, before the run's logs are opened: the refusal goes to standard output and to
// the persistent log of the program at `programPath` only (`logOnlyToPersistentLog`).
RunStart startRunAlone(const std::filesystem::path& lockFile,
                       const std::filesystem::path& programPath);
