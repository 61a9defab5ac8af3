#include "common/file_write.h"

#include <fstream>

bool writeWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << bytes;
    out.flush();
    if (out) return true;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return false;
}
