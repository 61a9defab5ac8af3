// Test helper: another process that holds an advisory lock on a file or folder, as a run still
// going holds its temporaries and package folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

// Starts a child process that opens `path` (a file or a folder) read-only and takes an exclusive
// flock on it, as the user `user` (with the group of the same number) when one is given, and
// waits until it holds the lock or failed to take it. The child keeps the lock until
// destruction, which kills and reaps it; the system then releases the lock.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path, std::optional<uid_t> user = {});
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holds() const { return holds_; }  // false when the child could not open or lock `path`

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

// True when another open file holds a lock on `path` (a whole-file write past its creation holds
// its temporary so): a shared lock cannot be taken beside it. Takes none itself.
bool heldLocked(const std::filesystem::path& path);
