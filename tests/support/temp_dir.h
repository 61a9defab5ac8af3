// Test helpers: a fresh temporary folder per test, and whole-file read and write.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();   // creates a new empty folder under the system temporary folder
  ~TempDir();  // removes it with everything in it
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads the whole file as bytes; throws std::runtime_error when it cannot be opened.
std::string readFile(const std::filesystem::path& path);

// Writes `bytes` to `path` (binary, truncating), creating missing parent folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Names of the files and folders directly in `dir`, sorted.
std::vector<std::string> listFolder(const std::filesystem::path& dir);

// Restores the current working directory on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};
