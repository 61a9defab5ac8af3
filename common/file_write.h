// Writing a whole file in one go.
#pragma once

#include <filesystem>
#include <string>

// Writes `bytes` to `path` (binary, truncating) and flushes it. When the file cannot be opened
// or written whole, removes what was written and returns false.
bool writeWholeFile(const std::filesystem::path& path, const std::string& bytes);
