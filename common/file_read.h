// Opening a file by a fixed name for a stream: only a regular file is opened, and never waited
// on, with a folder refused as it is on the system the programs came from.
#pragma once

#include <filesystem>
#include <fstream>
#include <system_error>

// Opens `path` into `in` for binary reading. Returns false, with `in` left closed, when the file
// cannot be opened or is no regular file (a folder opens as a stream here, but it holds no
// document; a pipe or a device would hold the open or the read), with the reason in `error`.
bool openFileForReading(std::ifstream& in, const std::filesystem::path& path,
                        std::error_code& error);
bool openFileForReading(std::ifstream& in, const std::filesystem::path& path);

// Opens the regular file `path` into `out` for binary writing with `mode` (std::ios::app or
// std::ios::trunc), created with 0666 less the umask where it is missing. A link at `path` is
// not followed, and a pipe or a device is never waited on. Returns false, with `out` left closed
// and the reason in `error` (notRegularFileError() for an entry that is no regular file),
// when it cannot be opened.
bool openFileForWriting(std::ofstream& out, const std::filesystem::path& path,
                        std::ios::openmode mode, std::error_code& error);
