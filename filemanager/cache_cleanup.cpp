#include "filemanager/cache_cleanup.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "common/globals.h"
#include "common/logger.h"
#include "filemanager/sync_run.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Removes `path`; a path that no longer exists counts as removed. False when removal fails.
bool removeFile(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  return !error;
}

// The line that says why nothing under `folder` is removed.
void logTrimSkipped(const fs::path& folder, const std::string& reason) {
  logm("Remocao de arquivos antigos ignorada em " + folder.string() + ": " + reason);
}

// The reason of a files folder through which the walk would reach the player folder.
std::string holdsPlayerFolder() {
  return "a pasta inclui a pasta do player " + exeDirPath.string();
}

}  // namespace

bool compare_by_largest_size(const OldFile& a, const OldFile& b) { return a.second > b.second; }

void deleteOldArtworks(std::list<OldFile>& old) {
  logm("Verificando remocao capas antigas ...");
  std::set<OldFile> removed;
  std::int32_t count = 0;
  for (const OldFile& entry : old) {
    if (fs::is_directory(entry.first)) continue;
    const std::string text = entry.first.string();
    if (text.find("artworks") == std::string::npos) continue;
    if (removeFile(entry.first)) {
      logm("Capa antiga, removida: " + text);
      removed.insert(entry);
      ++count;
    } else {
      logm("Erro removendo capa: " + text);
    }
  }
  old.remove_if([&removed](const OldFile& entry) { return removed.count(entry) > 0; });
  logm("Capas antigas removidas: " + std::to_string(count));
}

void deleteOldFiles(fs::path folder, const std::list<fs::path>* keep, std::uint32_t cacheSize) {
  // Every file of the installation would count as an old file, the programs and config.json
  // among the first to go, when the walk reached the player folder: that is when the folder, or
  // a folder the walk enters, is the player folder or a folder above it. Folders are compared by
  // identity, not by name, since a bind mount gives the same folder a second name that no link
  // resolution reveals. When the player folder's place cannot be examined, nothing is removed.
  std::error_code error;
  const std::optional<FileIdentity> folderIdentity = fileIdentity(folder, error);
  if (!folderIdentity) {
    throw fs::filesystem_error("cannot examine the files folder", folder, error);
  }
  const std::optional<std::vector<FileIdentity>> playerAndAbove =
      folderAndFoldersAbove(exeDirPath, error);
  if (!playerAndAbove) {
    logTrimSkipped(folder,
                   "a pasta do player " + exeDirPath.string() +
                       ", ou uma pasta acima dela, nao pode ser examinada: " + error.message());
    return;
  }
  const auto reachesPlayerFolder = [&playerAndAbove](const FileIdentity& identity) {
    return std::find(playerAndAbove->begin(), playerAndAbove->end(), identity) !=
           playerAndAbove->end();
  };
  if (reachesPlayerFolder(*folderIdentity)) {
    logTrimSkipped(folder, holdsPlayerFolder());
    return;
  }

  // A set orders paths by the same comparison that decides their equality, so looking a path up
  // in it finds exactly the entries a walk through the list would find.
  const std::set<fs::path> kept(keep->begin(), keep->end());
  std::list<OldFile> old;
  const fs::recursive_directory_iterator end;
  for (fs::recursive_directory_iterator it(folder); it != end; ++it) {
    const fs::directory_entry& entry = *it;
    // A folder the walk is about to enter (a real one, not a link to one) that cannot be read, a
    // lost+found of another user, is passed over with what it holds; the rest is walked.
    if (!entry.is_symlink(error) && entry.is_directory(error)) {
      const std::optional<FileIdentity> identity = readableFolderIdentity(entry.path(), error);
      if (!identity) {
        logm("Erro lendo pasta, ignorada: " + entry.path().string() + ": " + error.message());
        it.disable_recursion_pending();
        continue;
      }
      if (reachesPlayerFolder(*identity)) {
        logTrimSkipped(folder, holdsPlayerFolder());
        return;
      }
    }
    // An entry whose type or size cannot be read (a link whose target is gone or that loops, a
    // pipe, a file that vanished) is left alone and not counted.
    const fs::file_status status = fs::status(entry.path(), error);
    if (error || fs::is_directory(status)) continue;
    if (kept.count(entry.path()) > 0 || entry.path() == folder / kFilesFolderLockName) continue;
    const std::uintmax_t size = fs::file_size(entry.path(), error);
    if (error) continue;
    old.emplace_back(entry.path(), size);
  }

  const auto keptCount = static_cast<std::uint32_t>(keep->size());
  auto oldCount = static_cast<std::uint32_t>(old.size());
  std::uint32_t toRemove = 0;
  if (keptCount + oldCount > cacheSize) {
    deleteOldArtworks(old);
    oldCount = static_cast<std::uint32_t>(old.size());
    if (keptCount + oldCount > cacheSize) toRemove = keptCount + oldCount - cacheSize;
    if (toRemove > oldCount) toRemove = oldCount;
  }

  logm("Numero de Downloads do Snapshot: " + std::to_string(keptCount));
  logm("Numero de Arquivos Antigos: " + std::to_string(oldCount));
  logm("Total de Arquivos: " + std::to_string(keptCount + oldCount));
  logm("Cache size: " + std::to_string(cacheSize));
  logm("Numero arquivos para remover: " + std::to_string(toRemove));
  if (toRemove == 0) return;

  old.sort(compare_by_largest_size);  // stable: equal sizes keep the walk's order
  std::uint32_t removed = 0;
  for (auto it = old.begin(); it != old.end() && removed < toRemove; ++it) {
    const std::string text = it->first.string();
    if (removeFile(it->first)) {
      ++removed;
      logm("Arquivo extra, ou antigo, removido: " + text);
    } else {
      logm("Erro removendo arquivo: " + text);
    }
  }
  logm("Total de Arquivos: " + std::to_string(keptCount + oldCount - toRemove));
}
