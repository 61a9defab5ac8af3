#include "common/run_lock.h"

#include <system_error>

#include "common/logger.h"

RunStart startRunAlone(const std::filesystem::path& lockFile,
                       const std::filesystem::path& programPath) {
  RunStart start;
  std::error_code error;
  switch (start.lock.tryLock(lockFile, error)) {
    case RunLockState::Held:
      break;
    case RunLockState::Busy:
      logOnlyToPersistentLog(programPath, "Outra execucao em andamento em " +
                                              lockFile.parent_path().string() +
                                              ", execucao encerrada");
      start.goOn = false;
      break;
    case RunLockState::Unusable:
      start.warning =
          "Execucao sem trava, erro travando " + lockFile.string() + ": " + error.message();
      break;
  }
  return start;
}
