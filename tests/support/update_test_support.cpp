/*
 * Builds a zip archive with libzip. Items are added in order, each as a folder entry or as a file
 * entry with its own compression method and external attributes. Any failure discards the
 * half-built archive and throws with libzip's error text.
 */
#include "tests/support/update_test_support.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

void makeZip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) throw std::runtime_error("zip_open failed for " + path.string());
  for (const ZipItem& item : items) {
    zip_int64_t index = -1;
    if (item.method == ZipMethod::Folder) {
      index = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 the buffer is not taken over, and libzip reads it only at zip_close, so
      // `items` must outlive this call.
      zip_source_t* source = zip_source_buffer(za, item.content.data(), item.content.size(), 0);
      index = zip_file_add(za, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A failed add leaves the source with the caller, so it is freed here.
      if (index < 0) zip_source_free(source);
    }
    if (index >= 0 && item.method != ZipMethod::Folder) {
      const zip_int32_t method = item.method == ZipMethod::Store   ? ZIP_CM_STORE
                                 : item.method == ZipMethod::Bzip2 ? ZIP_CM_BZIP2
                                                                   : ZIP_CM_DEFLATE;
      if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0) != 0) {
        index = -1;
      }
    }
    if (index >= 0 && item.attributes != ZipAttributes::LibraryDefault) {
      const bool onUnix = item.attributes == ZipAttributes::UnixMode;
      // The Unix mode occupies the upper 16 bits; mode 0100644 becomes 0100644 << 16.
      const zip_uint32_t attributes = onUnix ? item.mode << 16 : 0x20;  // MS-DOS: "archive"
      if (zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                           onUnix ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                           attributes) != 0) {
        index = -1;
      }
    }
    if (index < 0) {
      // The message is copied before zip_discard frees the archive that owns it.
      const std::string error = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("cannot add " + item.name + ": " + error);
    }
  }
  // A failed zip_close leaves the handle open, so it still needs zip_discard.
  if (zip_close(za) != 0) {
    const std::string error = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + error);
  }
}
