// The log of both programs: one time-stamped line per message, flushed to standard output and
// to the log files.
#pragma once

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>

// Which program's log this process keeps.
enum class LogForm {
  FileManager,  // "<name>.log" appended and "<name>.tmp" truncated, one lock per line
  Updater,      // "<file name>.log" in the working directory, appended; no lock
};

extern LogForm logForm;  // FileManager unless the updater sets it before `initlog`

extern std::shared_mutex mutex_;  // held exclusively by `logm` for one whole line
extern std::ofstream mlogf;       // persistent log
extern std::ofstream tmplog;      // the file manager's run log

// Opens the log files for `path` (the program's executable path) in the form of `logForm`.
// A file that cannot be opened is silently left closed; nothing is reported.
void initlog(std::filesystem::path path);

// Writes "YYYY-MM-DD HH:MM:SS - " + `message` + newline to standard output, then to each open
// log file, flushing each. Safe to call from any thread.
void logm(std::string message);

// Logs `message` with `logm`, then throws std::runtime_error with the same text.
[[noreturn]] void logAndThrow(const std::string& message);

// Formats `when` as local time "%Y-%m-%d %H:%M:%S".
std::string formatLogStamp(std::time_t when);
