// Test helpers of the update engine: saved globals and zip archives made for a test, and the log
// capture its tests use throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "update/update_settings.h"

// Saves the update engine's globals and `s3_url` and restores them on destruction.
class SavedUpdateGlobals {
  ScopedOverride<std::string> urlupdate_{urlupdate};
  ScopedOverride<std::string> language_{language};
  ScopedOverride<std::string> architecture_{architecture};
  ScopedOverride<std::string> localVersionQ9_{localVersionQ9};
  ScopedOverride<std::string> remoteVersionQ9_{remoteVersionQ9};
  ScopedOverride<std::string> s3Url_{s3_url};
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
