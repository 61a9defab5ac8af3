#include "common/file_read.h"

bool openFileForReading(std::ifstream& in, const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;
  in.open(path, std::ios::binary);
  return in.is_open();
}
