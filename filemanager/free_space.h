// The free-space check of the files folder's disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

// Logs "Analisando <folder> ..." and, when `detailed`, the disk's total, free and user-free
// space; returns the space free for the calling user in whole MB (2^20 bytes, rounded down).
// When the disk query fails, ends the run with result 11 through statuslogm (throws
// RunEndingError). Throws std::range_error when `folder` holds a character above U+FFFF.
std::uint64_t getUserFreeDiskSpace(std::filesystem::path folder, bool detailed);

// The disk query that getUserFreeDiskSpace makes: getDiskFreeSpace unless a test replaces it.
extern std::function<std::optional<DiskSpace>(const std::u16string&)> diskSpaceQuery;
