// The run's progress record and its mirror on disk, snapshot_state.json in the files folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <stdexcept>
#include <string>

struct SyncStatus {
  bool finished = false;
  std::int32_t spotsTotal = 0;
  std::int32_t spotsDownload = 0;
  std::int32_t songsTotal = 0;
  std::int32_t songsDownload = 0;
  std::int32_t albumsTotal = 0;
  std::int32_t albumsDownload = 0;
  std::int32_t filesTotal = 0;
  std::atomic<std::int32_t> filesDownload{0};  // also raised by download workers
  std::int32_t result = 0;
  std::string resultMessage;
  std::string timestamp;
};

extern SyncStatus status;
extern std::shared_mutex mutex2_;  // held for one whole build and write of the status file

// The thrown form of a run-ending error; the entry point turns it into a non-zero exit code.
struct RunEndingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the status document from `status`, `token` and `instance_key` and replaces
// `filesPath`/snapshot_state.json with it, through a temporary file of a unique name
// ("snapshot_state.json.sorvo-tmp-XXXXXX") renamed over it, so that two runs at once never
// publish a mix of their documents. A file that cannot be written is silently skipped.
void createStatusFile();

// The exact bytes of the status document for the current record.
std::string statusDocument();

// Records `code` and `message`, logs "res: <code> , <message>\n", writes the status file and
// ends the run by throwing RunEndingError with that text. Never returns.
[[noreturn]] void statuslogm(std::int32_t code, std::string message);

// Writes the status file, then returns true when `token` is not empty.
bool validateToken(std::string token);

// Resets the record to its initial values (for tests).
void resetStatus();
