#include "filemanager/cache_cleanup.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/globals.h"
#include "common/logger.h"
#include "filemanager/sync_run.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// What a removal came to.
enum class Removal {
  Removed,  // removed, or gone already
  Failed,   // the system refused it
  Changed,  // the name no longer leads to the file that the walk examined: left alone
  Folder,   // the path leads to a folder now: passed over
};

using Remover = std::function<Removal(const OldFile&)>;

// Removes the file at `file`'s path unless it leads to a folder now; a path that no longer exists
// counts as removed. Throws fs::filesystem_error when the path's type cannot be read.
Removal removeByPath(const OldFile& file) {
  if (fs::is_directory(file.first)) return Removal::Folder;
  std::error_code error;
  fs::remove(file.first, error);
  return error ? Removal::Failed : Removal::Removed;
}

// The line that says why nothing under `folder` is removed.
void logTrimSkipped(const fs::path& folder, const std::string& reason) {
  logm("Remocao de arquivos antigos ignorada em " + folder.string() + ": " + reason);
}

// The reason of a files folder through which the walk would reach the player folder.
std::string holdsPlayerFolder() {
  return "a pasta inclui a pasta do player " + exeDirPath.string();
}

// A file's or folder's identity as a key of ordered containers.
using IdentityKey = std::pair<std::uint64_t, std::uint64_t>;

IdentityKey keyOf(const FileIdentity& identity) { return {identity.device, identity.inode}; }

bool isGone(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The walk of a files folder through open descriptors, each folder opened inside the one above
// it without following a link, and the removal of the old files it found: each in the folder
// where it was found, and only while its name there still leads to the file examined.
class FolderTrim {
 public:
  FolderTrim(fs::path folder, OpenFolder top, std::vector<FileIdentity> playerAndAbove,
             const std::list<fs::path>& keep)
      : top_(std::move(top)),
        playerAndAbove_(std::move(playerAndAbove)),
        kept_(keep.begin(), keep.end()) {
    folders_.push_back({{}, std::move(folder), top_.identity()});
    seen_.emplace(keyOf(top_.identity()), folders_.front().path);
    // A second name of a kept file (a hard link, or the file seen through a bind mount) is the
    // kept file itself.
    std::error_code error;
    for (const fs::path& path : keep) {
      if (const auto identity = fileIdentity(path, error)) keptFiles_.insert(keyOf(*identity));
    }
  }

  // Appends to `old` every file below the folder that the keep list does not hold, with its size,
  // in the order of the walk. A folder met a second time, or one that cannot be read, is passed
  // over with what it holds and one log line. False, with one log line, when the walk reaches
  // the player folder or a folder above it: nothing may be removed then. Throws
  // fs::filesystem_error when the entries of a folder it entered cannot be read.
  bool walk(std::list<OldFile>& old) {
    if (reachesPlayerFolder(top_.identity())) {
      logTrimSkipped(folders_.front().path, holdsPlayerFolder());
      return false;
    }
    return walkFolder(top_, 0, old);
  }

  // Removes `file`, an old file of the walk (see Removal). A name found changed is logged once.
  Removal remove(const OldFile& file) {
    if (changed_.count(file.first) > 0) return Removal::Changed;
    const Examined& examined = examined_.at(file.first);
    const Folder& where = folders_[examined.folder];
    std::error_code error;
    std::optional<OpenFolder> reopened;
    const OpenFolder* at = &top_;
    for (const std::string& name : where.names) {
      reopened = at->openFolder(name, error);
      if (!reopened) {
        if (isGone(error)) return Removal::Removed;
        const bool swapped = error == std::errc::too_many_symbolic_link_levels ||
                             error == std::errc::not_a_directory;
        return swapped ? changed(file) : Removal::Failed;
      }
      at = &*reopened;
    }
    if (!(at->identity() == where.identity)) return changed(file);
    const auto now = at->entryStatus(examined.name, false, error);
    if (!now) return isGone(error) ? Removal::Removed : Removal::Failed;
    if (!(now->identity == examined.identity)) return changed(file);
    if (now->kind == EntryKind::Link) {
      const auto target = at->entryStatus(examined.name, true, error);
      if (target && target->kind == EntryKind::Folder) return changed(file);
    }
    if (at->removeEntry(examined.name, error) || isGone(error)) return Removal::Removed;
    return Removal::Failed;
  }

 private:
  // A folder the walk entered: the names that lead to it from the files folder, its path as the
  // walk produced it, and its identity once open.
  struct Folder {
    std::vector<std::string> names;
    fs::path path;
    FileIdentity identity;
  };

  // An old file as the walk examined it: its folder (in folders_), its name there, and the
  // identity of the entry itself (a link not followed).
  struct Examined {
    std::size_t folder;
    std::string name;
    FileIdentity identity;
  };

  bool reachesPlayerFolder(const FileIdentity& identity) const {
    return std::find(playerAndAbove_.begin(), playerAndAbove_.end(), identity) !=
           playerAndAbove_.end();
  }

  bool walkFolder(const OpenFolder& at, std::size_t index, std::list<OldFile>& old) {
    const fs::path here = folders_[index].path;
    std::error_code error;
    const auto names = at.entryNames(error);
    if (!names) throw fs::filesystem_error("cannot read the folder", here, error);
    for (const std::string& name : *names) {
      // The run's own lock file is neither counted nor removed.
      if (index == 0 && name == kFilesFolderLockName) continue;
      const fs::path path = here / name;
      // An entry whose type cannot be read (it vanished) is left alone and not counted.
      const auto entry = at.entryStatus(name, false, error);
      if (!entry) continue;
      if (entry->kind == EntryKind::Folder) {
        if (!enterFolder(at, index, name, old)) return false;
        continue;
      }
      // Only a regular file, or a link to one, can be an old file: a link to a folder, a link
      // whose target is gone or that loops, a pipe are left alone and not counted.
      const auto target =
          entry->kind == EntryKind::Link ? at.entryStatus(name, true, error) : entry;
      if (!target || target->kind != EntryKind::File) continue;
      if (kept_.count(path) > 0 || keptFiles_.count(keyOf(entry->identity)) > 0) continue;
      examined_.emplace(path, Examined{index, name, entry->identity});
      old.emplace_back(path, target->size);
    }
    return true;
  }

  // Opens the folder `name` of the folder `at` (the index-th the walk entered) and walks it,
  // unless it cannot be read or was met before. False when it is the player folder or a folder
  // above it.
  bool enterFolder(const OpenFolder& at, std::size_t index, const std::string& name,
                   std::list<OldFile>& old) {
    const fs::path path = folders_[index].path / name;
    std::error_code error;
    const std::optional<OpenFolder> folder = at.openFolder(name, error);
    if (!folder) {
      // A folder that cannot be read, a lost+found of another user, is passed over with what it
      // holds; the rest is walked.
      logm("Erro lendo pasta, ignorada: " + path.string() + ": " + error.message());
      return true;
    }
    if (reachesPlayerFolder(folder->identity())) {
      logTrimSkipped(folders_.front().path, holdsPlayerFolder());
      return false;
    }
    // A bind mount of the files folder or of one of its folders, or a loop: its files were, or
    // will be, met under their first name.
    const auto [first, isNew] = seen_.emplace(keyOf(folder->identity()), path);
    if (!isNew) {
      logm("Pasta repetida, ignorada: " + path.string() + ": mesma pasta que " +
           first->second.string());
      return true;
    }
    std::vector<std::string> names = folders_[index].names;
    names.push_back(name);
    folders_.push_back({std::move(names), path, folder->identity()});
    return walkFolder(*folder, folders_.size() - 1, old);
  }

  Removal changed(const OldFile& file) {
    logm("Remocao ignorada de " + file.first.string() +
         ": o nome nao leva mais ao arquivo examinado");
    changed_.insert(file.first);
    return Removal::Changed;
  }

  OpenFolder top_;
  std::vector<FileIdentity> playerAndAbove_;
  // A set orders paths by the same comparison that decides their equality, so looking a path up
  // in it finds exactly the entries a walk through the keep list would find.
  std::set<fs::path> kept_;
  std::set<IdentityKey> keptFiles_;
  std::vector<Folder> folders_;            // the files folder first
  std::map<IdentityKey, fs::path> seen_;   // every folder entered, by identity: its path
  std::map<fs::path, Examined> examined_;  // every old file, by path
  std::set<fs::path> changed_;             // old files whose name was found changed
};

// Logs how the removal of the file `text` went: `removedLine` or `failedLine` followed by `text`;
// nothing for a name found changed (said when it was found) or a folder. True when removed.
bool logRemoval(Removal removal, const std::string& text, const char* removedLine,
                const char* failedLine) {
  if (removal == Removal::Removed) logm(removedLine + text);
  if (removal == Removal::Failed) logm(failedLine + text);
  return removal == Removal::Removed;
}

// deleteOldArtworks with `remove` for each removal.
void removeOldArtworks(std::list<OldFile>& old, const Remover& remove) {
  logm("Verificando remocao capas antigas ...");
  std::set<OldFile> removed;
  std::int32_t count = 0;
  for (const OldFile& entry : old) {
    const std::string text = entry.first.string();
    if (text.find("artworks") == std::string::npos) continue;
    if (logRemoval(remove(entry), text, "Capa antiga, removida: ", "Erro removendo capa: ")) {
      removed.insert(entry);
      ++count;
    }
  }
  old.remove_if([&removed](const OldFile& entry) { return removed.count(entry) > 0; });
  logm("Capas antigas removidas: " + std::to_string(count));
}

}  // namespace

std::function<void()> cleanupWalkProbe;

bool compare_by_largest_size(const OldFile& a, const OldFile& b) { return a.second > b.second; }

void deleteOldArtworks(std::list<OldFile>& old) { removeOldArtworks(old, removeByPath); }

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
  std::optional<std::vector<FileIdentity>> playerAndAbove =
      folderAndFoldersAbove(exeDirPath, error);
  if (!playerAndAbove) {
    logTrimSkipped(folder,
                   "a pasta do player " + exeDirPath.string() +
                       ", ou uma pasta acima dela, nao pode ser examinada: " + error.message());
    return;
  }
  if (std::find(playerAndAbove->begin(), playerAndAbove->end(), *folderIdentity) !=
      playerAndAbove->end()) {
    logTrimSkipped(folder, holdsPlayerFolder());
    return;
  }
  std::optional<OpenFolder> top = OpenFolder::open(folder, error);
  if (!top) throw fs::filesystem_error("cannot open the files folder", folder, error);

  FolderTrim trim(folder, std::move(*top), std::move(*playerAndAbove), *keep);
  std::list<OldFile> old;
  if (!trim.walk(old)) return;
  if (cleanupWalkProbe) cleanupWalkProbe();
  const Remover remove = [&trim](const OldFile& file) { return trim.remove(file); };

  const auto keptCount = static_cast<std::uint32_t>(keep->size());
  auto oldCount = static_cast<std::uint32_t>(old.size());
  std::uint32_t toRemove = 0;
  if (keptCount + oldCount > cacheSize) {
    removeOldArtworks(old, remove);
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
    if (logRemoval(remove(*it), text,
                   "Arquivo extra, ou antigo, removido: ", "Erro removendo arquivo: ")) {
      ++removed;
    }
  }
  logm("Total de Arquivos: " + std::to_string(keptCount + oldCount - toRemove));
}
