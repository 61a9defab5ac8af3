// Opening a file for reading, with a folder refused as it is on the system the programs came
// from.
#pragma once

#include <filesystem>
#include <fstream>

// Opens `path` into `in` for binary reading. Returns false, with `in` left closed, when the file
// cannot be opened or is a folder (a folder opens as a stream here, but it holds no document).
bool openFileForReading(std::ifstream& in, const std::filesystem::path& path);
