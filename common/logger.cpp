#include "common/logger.h"

#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_read.h"

LogForm logForm = LogForm::FileManager;

std::shared_mutex mutex_;
std::ofstream mlogf;
std::ofstream tmplog;

// The log gains 143 to 227 bytes per media file per run: with 5000 files and a run every hour,
// 17 to 27 MB a day. At 96 MiB the older generation alone holds 3.7 to 5.9 days of such runs,
// so a roll always leaves several days to read, and both generations together stay under 200 MiB
// on the player's disk.
std::uintmax_t logRollSize = 96 * 1024 * 1024;

namespace {

// Lines for the log that `initlog` could not write itself; written after the run's first line,
// so that the run still starts with the program's own first line.
std::vector<std::string> pendingLines;

void writeLine(std::ostream& out, const std::string& line) {
  if (!out.good()) return;
  out << line;
  out.flush();
}

void writeEverywhere(const std::string& message) {
  const std::string line = formatLogStamp(std::time(nullptr)) + " - " + message + "\n";
  writeLine(std::cout, line);
  writeLine(mlogf, line);
  if (tmplog.is_open()) writeLine(tmplog, line);
}

// Writes `message`, then the pending lines once.
void writeWithPendingLine(const std::string& message) {
  writeEverywhere(message);
  const std::vector<std::string> pending = std::move(pendingLines);
  pendingLines.clear();
  for (const std::string& line : pending) writeEverywhere(line);
}

// Opens the log `path` into `out` with `mode`; the line that says why it cannot be, or empty text.
std::string openLog(std::ofstream& out, const std::filesystem::path& path,
                    std::ios::openmode mode) {
  std::error_code error;
  if (openFileForWriting(out, path, mode, error)) return {};
  return "Erro abrindo log " + path.string() + ": " + error.message();
}

// Keeps `line`, when not empty, for the run's log after its first line.
void keepPending(std::string line) {
  if (!line.empty()) pendingLines.push_back(std::move(line));
}

// Renames the persistent log `log` to "<name>.old.log" when it holds `logRollSize` bytes or more.
// Returns the log line of a rename that failed, or empty text.
std::string rollOver(const std::filesystem::path& log) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  if (error || size < logRollSize) return {};  // no log yet, or one that cannot be opened anyway
  std::filesystem::path old = log;
  old.replace_extension(".old.log");
  // A rename between two names of one file does nothing: the older name goes first then.
  if (std::filesystem::equivalent(log, old, error)) std::filesystem::remove(old, error);
  std::filesystem::rename(log, old, error);
  if (!error) return {};
  return "Erro ao renomear " + log.string() + " para " + old.string() + ": " + error.message();
}

}  // namespace

std::string formatLogStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[20];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::string escapeControlCharacters(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (code < 0x20) {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::filesystem::path persistentLogPath(std::filesystem::path path) {
  if (logForm == LogForm::Updater) path = path.filename();
  return path.replace_extension(".log");
}

void initlog(std::filesystem::path path) {
  const std::filesystem::path log = persistentLogPath(path);
  pendingLines.clear();
  keepPending(rollOver(log));
  keepPending(openLog(mlogf, log, std::ios::app));
  if (logForm == LogForm::Updater) return;
  keepPending(openLog(tmplog, path.replace_extension(".tmp"), std::ios::trunc));
}

void logm(std::string message) {
  if (logForm == LogForm::Updater) {
    writeWithPendingLine(message);
    return;
  }
  std::unique_lock lock(mutex_);
  writeWithPendingLine(message);
}

void logAndThrow(const std::string& message) {
  logm(message);
  throw std::runtime_error(message);
}

void logOnlyToPersistentLog(std::filesystem::path path, const std::string& message) {
  std::ofstream log;
  openLog(log, persistentLogPath(path), std::ios::app);
  const std::string line = formatLogStamp(std::time(nullptr)) + " - " + message + "\n";
  writeLine(std::cout, line);
  writeLine(log, line);
}
