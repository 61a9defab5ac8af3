// Update packages: a private folder per package, the download of a package from the update
// folder and its unpacking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// A folder made for one package's download, unpacking and install: created owner-only (0700)
// under a unique name "sorvo-update-XXXXXX" inside temporaryFolder() (TMPDIR when it is a folder
// we may write in, else /tmp) and locked for as long as it lives (`makePrivateFolder`), it becomes
// the current package folder (see `packageFolder`) until destruction, which removes it with
// everything in it and makes the previous one (if any) current again.
// The constructor logs and throws std::runtime_error when the folder cannot be created.
class PackageWorkspace {
 public:
  PackageWorkspace();
  ~PackageWorkspace();
  PackageWorkspace(const PackageWorkspace&) = delete;
  PackageWorkspace& operator=(const PackageWorkspace&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  PrivateFolder folder_;
  std::filesystem::path previous_;
};

// Removes the package folders that runs of either program left in the temporary folder when they
// ended before removing them (killed, power cut): every folder of the PackageWorkspace name rule
// there, owned by this user, that no live run holds locked (`removeAbandonedPrivateFolders`).
// Logs "Pasta temporaria de execucao interrompida, removida: <path>" for each, or
// "Erro removendo pasta temporaria <path>: <reason>". Never throws.
void removeAbandonedPackageFolders();

// The folder of the current `PackageWorkspace`, where packages are downloaded and unpacked and
// from where `updateFiles` installs. Logs and throws std::runtime_error when none exists.
std::filesystem::path packageFolder();

// True when `name` is a plain file name: not empty, not "." or "..", and without "/", "\" or
// ":"; such a name stays inside the folder it is joined to.
bool isPlainFileName(std::string_view name);

// The name of a package's partial download: `package` with its last "." and what follows
// replaced by ".part", or with ".part" appended when it holds no ".".
std::string partialFileName(const std::string& package);

// Downloads getS3Url(`urlupdate` + `package`) into "<stem>.part" in the package folder, streamed
// to disk, and renames it to `package` (also when the answer is not 200).
// Logs "Fazendo Download da url: <URL>", then "Download concluido com sucesso".
// Throws std::runtime_error "Erro no download de arquivos, url: <URL>" (logged) when the answer
// is not 200 or none came; std::runtime_error (logged) when `package` is not a plain file name,
// no package folder exists, or the partial file cannot be created (checked before the request)
// or written whole; the file-system error when the rename fails.
void downloadNewCompressedVersion(std::string package);

// Unpacks the package file `package` of the package folder into that folder: appends each
// entry's name to `names` in archive order, writes each entry to a file of that name, then
// removes the package file. Each file gets the permission bits with which `updateFiles` installs
// it where it replaces no file: the Unix mode the archive records for the entry, without setuid,
// setgid and sticky bits; without one, 0755 when the content starts like an executable (ELF
// magic or "#!"), else 0644. Logs "Decompressing <zip>" and "<zip> decompressed.".
// Before any entry is written, every name is checked: a folder entry, a name that is not a plain
// file name or a name that occurs twice fails the whole package. Throws std::runtime_error
// (logged) for such a name, for an archive that cannot be opened, for an entry that cannot be
// written whole, or when no package folder exists; the file-system error when the package file
// cannot be removed or an unpacked file not given its permissions.
void decompressNewVersion(std::string package, std::vector<std::string>& names);
