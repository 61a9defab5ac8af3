// Test helpers of the update engine: log capture, saved globals and zip archives made for a test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// Sends the log to a file of its own while it lives; `messages()` gives the messages logged so
// far, without their time stamps (a message may hold line ends of its own).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const;

 private:
  TempDir dir_;
};

// Saves the update engine's globals and `s3_url` and restores them on destruction.
class SavedUpdateGlobals {
 public:
  SavedUpdateGlobals();
  ~SavedUpdateGlobals();

 private:
  std::string urlupdate_, language_, architecture_, localVersionQ9_, remoteVersionQ9_, s3Url_;
};

enum class ZipMethod { Store, Deflate, Bzip2, Folder };

// The file attributes an entry records.
enum class ZipAttributes {
  LibraryDefault,  // what libzip records: made on Unix, mode 0666
  UnixMode,        // made on Unix, with the item's `mode`
  MsDos,           // made on MS-DOS: no Unix mode recorded
};

struct ZipItem {
  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::Deflate;
  ZipAttributes attributes = ZipAttributes::LibraryDefault;
  std::uint32_t mode = 0;  // Unix mode, with the file-type bits or without, for UnixMode
};

// Writes a zip archive at `path` holding `items` in order (a Folder item is a folder entry).
void makeZip(const std::filesystem::path& path, const std::vector<ZipItem>& items);

// Names of the files and folders directly in `dir`, sorted.
std::vector<std::string> listFolder(const std::filesystem::path& dir);
