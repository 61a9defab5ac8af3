// The synchronisation run, from the updater refresh to the last status-file write.
#pragma once

#include <stdexcept>

// Another file manager, started from another player folder, works in the same files folder: the
// run ends at once with `kAnotherRunExitCode` (common/run_lock.h). Already logged.
struct AnotherRunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs every step after the configuration has been read. Returns when the run completed;
// a run-ending error leaves it as RunEndingError. First removes what stopped runs of either
// program left in the program folder `exeDirPath` and the temporary folder
// (`removeLeftoversOfEndedRuns`), and once the files folders exist, the status-file and snapshot
// temporaries and, under the lock below, the ".part" files that stopped runs left in `filesPath`.
// Holds the lock file `kFilesFolderLockName` in `filesPath` (RunLock) from the folder's creation to
// the end: when another process holds it, logs "Outra execucao em andamento em <filesPath>,
// execucao encerrada" and throws AnotherRunError before the status file or anything in the files
// folder is touched; where the lock cannot be used, logs "Execucao sem trava, erro travando <lock
// file>: <reason>" and goes on. With the file manager's own run lock held too, no other run is live
// in either folder. The cache cleanup spares every file of the snapshot that is on disk, also one
// whose download failed; a failed item still makes the result 9.
void synchronize();

// The files folder's lock file, "SorvoPlayerFileManager.files.lock": the trim neither counts nor
// removes it.
extern const char* const kFilesFolderLockName;
