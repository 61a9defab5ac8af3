/*
 * Keeps one process-wide current package folder that each PackageWorkspace sets when built and
 * resets to the previous value when destroyed, so nested workspaces act as a stack and
 * packageFolder() answers the innermost live one. downloadNewCompressedVersion streams a package
 * from the update storage into a partial file in that folder and renames it to the package name.
 * decompressNewVersion then opens that file and vets every entry name with checkEntryNames before
 * writing anything. It writes each entry beside the archive with the mode from installMode and
 * deletes the archive. A workspace must be alive around both calls, and the download must come
 * before the unpack of the same package name.
 */
#include "update/package.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "common/http.h"
#include "common/logger.h"
#include "common/storage_url.h"
#include "platform/platform.h"
#include "update/leftovers.h"
#include "update/update_settings.h"
#include "update/zip.h"

namespace {

// A plain global read by packageFolder(). Nesting restores correctly only when workspaces end in
// the reverse order of their creation, as scoped locals do.
std::filesystem::path currentPackageFolder;  // empty while no PackageWorkspace exists

// The name of every package folder, in the temporary folder: its makers and the clean-up of
// ended runs both take it from here.
std::filesystem::path packageFolderPattern() { return temporaryFolder() / "sorvo-update-XXXXXX"; }

// Fails the package before anything is written when one of its entries could leave the
// package folder, is a folder, or would overwrite another entry. The messages show the entry's
// name on one line.
void checkEntryNames(const std::string& zipText, const std::vector<ZipEntryInfo>& entries) {
  // Holds the raw names; the escaped copy is used only for messages. insert().second is false on a
  // name's second occurrence.
  std::set<std::string> seen;
  for (const ZipEntryInfo& entry : entries) {
    // Escaped so that a line break in a name taken from the downloaded archive cannot start a line
    // of its own in the log.
    const std::string name = escapeControlCharacters(entry.name);
    // The folder flag is tested first, so a folder entry such as "dir/" fails here whatever its
    // name.
    if (entry.isFolder || !isPlainFileName(entry.name)) {
      logAndThrow("Erro descompactando " + zipText + ": entrada \"" + name +
                  "\" nao e um nome de arquivo simples");
    }
    // A second entry of the same name would overwrite the first one's file, so it fails the
    // package here, before the caller's names or any file are touched.
    if (!seen.insert(entry.name).second) {
      logAndThrow("Erro descompactando " + zipText + ": entrada \"" + name + "\" repetida");
    }
  }
}

// The permission bits with which the unpacked `entry` in `file` is installed where it replaces
// no file: the Unix mode the archive records for it without the setuid, setgid and sticky bits;
// else 0755 for an executable (ELF or a "#!" script) and 0644 for the rest.
std::filesystem::perms installMode(const ZipEntryInfo& entry, const std::filesystem::path& file) {
  using std::filesystem::perms;
  // The archive's mode wins. Masking with perms::all (0777) drops the setuid, setgid and sticky
  // bits; for example 04755 becomes 0755.
  if (entry.unixMode) return static_cast<perms>(*entry.unixMode) & perms::all;
  // Zero-filled, and it reads at most four bytes, which is enough for both signatures.
  char start[4] = {};
  std::ifstream in(file, std::ios::binary);
  in.read(start, sizeof start);
  // gcount() bounds the view to the bytes actually read. An empty or one-byte file therefore gives
  // a short view that matches neither signature and gets 0644.
  const std::string_view begin(start, static_cast<std::size_t>(in.gcount()));
  const bool executable = begin == "\177ELF" || begin.substr(0, 2) == "#!";
  return executable ? static_cast<perms>(0755) : static_cast<perms>(0644);
}

}  // namespace

// previous_ is taken before the folder is made. If the constructor throws, no destructor runs and
// currentPackageFolder keeps its earlier value, because it is set only on success.
PackageWorkspace::PackageWorkspace() : previous_(currentPackageFolder) {
  const std::filesystem::path pattern = packageFolderPattern();
  std::error_code error;
  folder_ = makePrivateFolder(pattern, error);
  if (error) {
    logAndThrow("Erro criando pasta temporaria em " + pattern.parent_path().string() + ": " +
                error.message());
  }
  currentPackageFolder = folder_.path();
}

// The previous folder is restored first, so packageFolder() never answers a folder that is being
// removed. A removal error is only logged, since a destructor must not throw.
PackageWorkspace::~PackageWorkspace() {
  currentPackageFolder = previous_;
  std::error_code error;
  std::filesystem::remove_all(path(), error);
  if (error) logm("Erro removendo pasta temporaria " + path().string() + ": " + error.message());
}

// Each reported removal carries either an error or a removed path; only the log line differs
// between them.
void removeAbandonedPackageFolders() {
  for (const LeftoverRemoval& removal : removeAbandonedPrivateFolders(packageFolderPattern())) {
    if (removal.error) {
      logm("Erro removendo pasta temporaria " + removal.path.string() + ": " +
           removal.error.message());
    } else {
      logm("Pasta temporaria de execucao interrompida, removida: " + removal.path.string());
    }
  }
}

std::filesystem::path packageFolder() {
  if (currentPackageFolder.empty()) {
    logAndThrow("Erro usando pasta temporaria de pacotes: nenhuma pasta criada para esta execucao");
  }
  return currentPackageFolder;
}

// Both separators and the drive colon are refused on every platform, so "a\\b" and "c:x" fail.
// "..a" and "a.." pass, because only the exact names "." and ".." are refused.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

std::string partialFileName(const std::string& package) {
  // rfind takes the last dot: "a.b.zip" keeps "a.b". For ".zip" the dot is at 0, which leaves an
  // empty stem before the suffix.
  const auto dot = package.rfind('.');
  return (dot == std::string::npos ? package : package.substr(0, dot)) + kPartialSuffix;
}

void downloadNewCompressedVersion(std::string package) {
  if (!isPlainFileName(package)) {
    logAndThrow("Erro no download do pacote \"" + package + "\": nao e um nome de arquivo simples");
  }
  const std::filesystem::path folder = packageFolder();
  const std::filesystem::path packageFile = folder / package;
  const std::filesystem::path partialFile = folder / partialFileName(package);

  // Opened before the request, so a file that cannot be created fails without contacting the
  // server. trunc clears a partial file left by an earlier attempt.
  std::ofstream out(partialFile, std::ios::binary | std::ios::trunc);
  if (!out) logAndThrow("Erro criando " + partialFile.string() + ": " + std::strerror(errno));
  const std::string url = getS3Url(urlupdate + package);
  logm("Fazendo Download da url: " + url);
  // The body goes straight into out as it arrives; the response is kept only for its status check
  // below.
  const HttpResponse response = httpDownload(url, out);
  out.flush();
  out.close();
  // The stream state after close() covers both failed writes and a failed close, such as a disk
  // that filled during the download.
  if (!out) logAndThrow("Erro gravando " + partialFile.string() + ": gravacao incompleta");

  // The rename comes before the status check. A refused answer therefore leaves its body under the
  // package name, and when no answer came that file is empty; the workspace's removal deletes it
  // later.
  std::filesystem::rename(partialFile, packageFile);
  if (!response.completeOk()) {
    logAndThrow("Erro no download de arquivos, url: " + url);
  }
  logm("Download concluido com sucesso");
}

void decompressNewVersion(std::string package, std::vector<std::string>& names) {
  if (!isPlainFileName(package)) {
    logAndThrow("Erro descompactando pacote \"" + package + "\": nao e um nome de arquivo simples");
  }
  const std::filesystem::path folder = packageFolder();
  const std::filesystem::path packageFile = folder / package;
  const std::string zipText = packageFile.string();
  {
    // The reader's inner block ends before the package file is removed at the end.
    const ZipReader archive(packageFile);
    logm("Decompressing " + zipText);
    const std::vector<ZipEntryInfo> entries = archive.entries();
    // All names are vetted before the loop, so a bad entry leaves neither files nor names behind.
    checkEntryNames(zipText, entries);
    for (const ZipEntryInfo& entry : entries) {
      // Appended before the write, so a write that fails throws with names already holding this
      // entry and every earlier one.
      names.push_back(entry.name);
      const std::filesystem::path entryFile = folder / entry.name;
      // trunc replaces an older same-named file in the folder, even a longer one, with exactly the
      // entry's bytes.
      std::ofstream out(entryFile, std::ios::binary | std::ios::trunc);
      if (!out) logAndThrow("Erro criando " + entryFile.string() + ": " + std::strerror(errno));
      archive.readEntry(entry, out);
      out.close();
      if (!out) logAndThrow("Erro gravando " + entryFile.string() + ": gravacao incompleta");
      // Set after close, so that without a recorded mode installMode reads the finished content.
      std::filesystem::permissions(entryFile, installMode(entry, entryFile));
    }
  }
  logm(zipText + " decompressed.");
  // Reached only after every entry was written; the package's own name is never appended to names.
  std::filesystem::remove(packageFile);
}
