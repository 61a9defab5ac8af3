// Read-only access to the zip archives of update packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct ZipEntryInfo {
  std::uint64_t index = 0;  // position in the archive
  std::string name;         // name as the archive stores it (UTF-8)
  bool isFolder = false;    // a folder entry: its name ends in "/"
  // The Unix mode the archive records for the entry (permission, setuid, setgid and sticky
  // bits), when it was made on Unix and records one.
  std::optional<std::uint32_t> unixMode;
};

// One archive opened read-only, without consistency check; closed on destruction.
class ZipReader {
 public:
  static constexpr std::size_t kChunkSize = 524288;  // bytes copied per read

  // Opens `path`. Logs and throws std::runtime_error naming `path` and the reason when it is
  // missing, unreadable or not a zip archive.
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Every entry, in archive order. Logs and throws std::runtime_error when a name or the
  // attributes of an entry are unreadable.
  std::vector<ZipEntryInfo> entries() const;

  // Copies the content of `entry` into `out`, `kChunkSize` bytes at a time. Logs and throws
  // std::runtime_error when the entry cannot be read whole (damaged data, unknown method) or
  // `out` does not take every byte.
  void readEntry(const ZipEntryInfo& entry, std::ostream& out) const;

 private:
  struct Archive;
  std::filesystem::path path_;
  std::unique_ptr<Archive> archive_;
};
