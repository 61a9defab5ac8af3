/*
 * Opens a stream on a file by first getting a descriptor from openRegularFile, with flags for
 * reading or writing. The stream is then opened on descriptorPath of that descriptor, and the
 * descriptor is closed. The refusal of non-regular files and of links is left to openRegularFile.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Opens the stream `stream` on the file that the descriptor `fd` has open, then closes `fd`.
template <typename Stream>
bool openOnDescriptor(Stream& stream, int fd, std::ios::openmode mode, std::error_code& error) {
  // A negative descriptor returns false and leaves error as the opener set it.
  if (fd < 0) return false;
  // Binary mode is always added, so no newline translation applies.
  stream.open(descriptorPath(fd), mode | std::ios::binary);
  if (!stream.is_open()) error = std::make_error_code(std::errc::io_error);
  // Closed whether or not the stream opened; the stream holds its own open of the file.
  close(fd);
  return stream.is_open();
}

}  // namespace

bool openFileForReading(std::ifstream& in, const std::filesystem::path& path,
                        std::error_code& error) {
  return openOnDescriptor(in, openRegularFile(path, O_RDONLY, error), std::ios::in, error);
}

bool openFileForReading(std::ifstream& in, const std::filesystem::path& path) {
  std::error_code error;
  return openFileForReading(in, path, error);
}

bool openFileForWriting(std::ofstream& out, const std::filesystem::path& path,
                        std::ios::openmode mode, std::error_code& error) {
  // std::ios::app selects O_APPEND, anything else O_TRUNC. O_CREAT is always set, with 0666 as the
  // create mode.
  const int flags = O_WRONLY | O_CREAT | ((mode & std::ios::app) ? O_APPEND : O_TRUNC);
  return openOnDescriptor(out, openRegularFile(path, flags, error, 0666), mode | std::ios::out,
                          error);
}
