/*
 * Turns the outcome of RunLock::tryLock into a RunStart: a held lock sets `held`, a busy one stops
 * the run with a refusal line, and an unusable one lets it go on with a warning. startRunAlone
 * writes only the refusal, since the run's logs are not yet open.
 */
#include "common/run_lock.h"

#include <system_error>

#include "common/logger.h"

RunStart takeRunLock(const std::filesystem::path& lockFile) {
  RunStart start;
  std::error_code error;
  switch (start.lock.tryLock(lockFile, error)) {
    case RunLockState::Held:
      start.held = true;
      break;
    case RunLockState::Busy:
      start.goOn = false;
      start.refusal = "Outra execucao em andamento em " + lockFile.parent_path().string() +
                      ", execucao encerrada";
      break;
    case RunLockState::Unusable:
      start.warning =
          "Execucao sem trava, erro travando " + lockFile.string() + ": " + error.message();
      break;
  }
  return start;
}

RunStart startRunAlone(const std::filesystem::path& lockFile,
                       const std::filesystem::path& programPath) {
  RunStart start = takeRunLock(lockFile);
  if (!start.goOn) logOnlyToPersistentLog(programPath, start.refusal);
  return start;
}
