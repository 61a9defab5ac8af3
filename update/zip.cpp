/*
 * Wraps libzip to list the entries of a package archive and to stream one entry's bytes into an
 * output stream. The constructor opens the archive read-only and keeps the handle in the private
 * Archive, which later calls use. entries() builds ZipEntryInfo records, and readEntry opens an
 * entry by the index such a record holds. Each failure goes through logAndThrow with the entry
 * name (control characters escaped) and the archive path.
 */
#include "update/zip.h"

#include <zip.h>

#include "common/logger.h"

namespace {

using ArchiveHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using FileHandle = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// The Unix mode in the high 16 bits of the external attributes of the entry `index`, when the
// entry was made on Unix and records one there; `what` names the entry and the archive.
std::optional<std::uint32_t> recordedUnixMode(zip_t* za, zip_uint64_t index,
                                              const std::string& what) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) {
    logAndThrow("Erro lendo atributos da entrada " + what + ": " + zip_strerror(za));
  }
  // External attributes keep the Unix mode in their high 16 bits, and the mask drops the file
  // type: 0100755 gives 0755 and 0104755 gives 04755. A zero mode counts as none recorded.
  const std::uint32_t mode = attributes >> 16;
  if (system != ZIP_OPSYS_UNIX || mode == 0) return std::nullopt;
  return mode & 07777;
}

// Turns a zip_open error code into text through a temporary zip_error_t, which is released with
// zip_error_fini before returning.
std::string openError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

struct ZipReader::Archive {
  // zip_discard closes the archive without writing anything back, which matches the read-only
  // open.
  ArchiveHandle handle{nullptr, &zip_discard};
};

ZipReader::ZipReader(const std::filesystem::path& path)
    : path_(path), archive_(std::make_unique<Archive>()) {
  // On failure zip_open returns null and leaves its reason in code.
  int code = 0;
  archive_->handle.reset(zip_open(path.string().c_str(), ZIP_RDONLY, &code));
  if (!archive_->handle)
    logAndThrow("Erro abrindo pacote " + path.string() + ": " + openError(code));
}

ZipReader::~ZipReader() = default;

std::vector<ZipEntryInfo> ZipReader::entries() const {
  zip_t* za = archive_->handle.get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<ZipEntryInfo> list;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) {
      logAndThrow("Erro lendo nome da entrada " + std::to_string(i) + " de " + path_.string() +
                  ": " + zip_strerror(za));
    }
    ZipEntryInfo entry;
    entry.index = static_cast<std::uint64_t>(i);
    entry.name = name;
    // A name ending in '/' marks a folder entry; the empty check keeps back() from being called on
    // an empty name.
    entry.isFolder = !entry.name.empty() && entry.name.back() == '/';
    entry.unixMode = recordedUnixMode(
        za, entry.index, escapeControlCharacters(entry.name) + " de " + path_.string());
    list.push_back(std::move(entry));
  }
  return list;
}

void ZipReader::readEntry(const ZipEntryInfo& entry, std::ostream& out) const {
  zip_t* za = archive_->handle.get();
  const std::string what = escapeControlCharacters(entry.name) + " de " + path_.string();
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The recorded size is needed at the end to check that the whole entry was read.
  if (zip_stat_index(za, entry.index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    logAndThrow("Erro lendo entrada " + what + ": " + zip_strerror(za));
  }
  FileHandle file(zip_fopen_index(za, entry.index, 0), &zip_fclose);
  if (!file) logAndThrow("Erro lendo entrada " + what + ": " + zip_strerror(za));

  std::vector<char> buffer(kChunkSize);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) logAndThrow("Erro lendo entrada " + what + ": " + zip_file_strerror(file.get()));
    if (got == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!out) logAndThrow("Erro gravando entrada " + what + ": gravacao incompleta");
    total += static_cast<zip_uint64_t>(got);
  }
  // A total short of the recorded size counts as a failure even when no read reported an error.
  if (total != stat.size) logAndThrow("Erro lendo entrada " + what + ": conteudo incompleto");
}
