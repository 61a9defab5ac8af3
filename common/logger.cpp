#include "common/logger.h"

#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>

LogForm logForm = LogForm::FileManager;

std::shared_mutex mutex_;
std::ofstream mlogf;
std::ofstream tmplog;

namespace {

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

void initlog(std::filesystem::path path) {
  if (logForm == LogForm::Updater) {
    std::filesystem::path name = path.filename();
    name.replace_extension(".log");
    mlogf.open(name, std::ios::out | std::ios::app);
    return;
  }
  path.replace_extension(".log");
  mlogf.open(path, std::ios::out | std::ios::app);
  path.replace_extension(".tmp");
  tmplog.open(path, std::ios::out | std::ios::trunc);
}

void logm(std::string message) {
  if (logForm == LogForm::Updater) {
    writeEverywhere(message);
    return;
  }
  std::unique_lock lock(mutex_);
  writeEverywhere(message);
}

void logAndThrow(const std::string& message) {
  logm(message);
  throw std::runtime_error(message);
}

void logOnlyToPersistentLog(std::filesystem::path path, const std::string& message) {
  if (logForm == LogForm::Updater) path = path.filename();
  path.replace_extension(".log");
  std::ofstream log(path, std::ios::out | std::ios::app);
  const std::string line = formatLogStamp(std::time(nullptr)) + " - " + message + "\n";
  writeLine(std::cout, line);
  writeLine(log, line);
}
