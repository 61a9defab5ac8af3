// The log of both programs: one time-stamped line per message, flushed to standard output and
// to the log files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <string_view>

// Which program's log this process keeps.
enum class LogForm {
  FileManager,  // "<name>.log" appended and "<name>.tmp" truncated, one lock per line
  Updater,      // "<file name>.log" in the working directory, appended; no lock
};

extern LogForm logForm;  // FileManager unless the updater sets it before `initlog`

extern std::shared_mutex mutex_;  // held exclusively by `logm` for one whole line
extern std::ofstream mlogf;       // persistent log
extern std::ofstream tmplog;      // the file manager's run log

// The size in bytes from which `initlog` rolls a persistent log over.
extern std::uintmax_t logRollSize;

// The persistent log of the program at `path` (its executable path) in the form of `logForm`:
// "<path without extension>.log", or for the updater "<file name>.log" in the working directory.
std::filesystem::path persistentLogPath(std::filesystem::path path);

// Opens the log files for `path` (the program's executable path) in the form of `logForm`.
// First, a persistent log of `logRollSize` bytes or more is renamed to the same name with
// ".old.log" in place of ".log" ("<name>.old.log", replacing the one there, also where that is
// a second name of the log itself), so that the run's lines start a new log. A rename that fails
// leaves the log where it is, to be appended to, and is logged once, right after the run's first
// line: "Erro ao renomear <log> para <old log>: <reason>". Only regular files are opened, never
// through a link and never waiting on a pipe or a device; a log that cannot be opened stays
// closed and is logged once in the same place: "Erro abrindo log <file>: <reason>".
// Call it once the run is the only one of its program in the folder.
void initlog(std::filesystem::path path);

// Writes "YYYY-MM-DD HH:MM:SS - " + `message` + newline to standard output, then to each open
// log file, flushing each; after the first line of a run, also the line `initlog` left for it,
// if any. Safe to call from any thread.
void logm(std::string message);

// Logs `message` with `logm`, then throws std::runtime_error with the same text.
[[noreturn]] void logAndThrow(const std::string& message);

// `text` with each control character (codes 0 to 31) written as in a JSON string: line feed,
// carriage return and tab as \n, \r and \t, any other as \u00HH with two upper-case hex digits;
// every other byte as it is. For text read from outside (a server's answer, a downloaded file)
// that goes into a log line, so that it stays on that line and cannot pass for a line of its own.
std::string escapeControlCharacters(std::string_view text);

// Formats `when` as local time "%Y-%m-%d %H:%M:%S".
std::string formatLogStamp(std::time_t when);

// Writes the line that `logm` writes for `message` to standard output and appends it to the
// persistent log of the program at `path`, named as `initlog` names it in the form of `logForm`,
// without opening the logs for a run (the run log is not touched): the one line of a run that
// ends before it starts. A file that cannot be opened (as `initlog` opens it) is silently left
// alone.
void logOnlyToPersistentLog(std::filesystem::path path, const std::string& message);
