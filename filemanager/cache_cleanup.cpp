#include "filemanager/cache_cleanup.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "common/globals.h"
#include "common/logger.h"

namespace fs = std::filesystem;

namespace {

// Removes `path`; a path that no longer exists counts as removed. False when removal fails.
bool removeFile(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  return !error;
}

// The names of the real path of `path` (links resolved, "." and ".." taken out), root first.
std::vector<fs::path> realNames(const fs::path& path) {
  std::vector<fs::path> names;
  for (const fs::path& name : fs::weakly_canonical(fs::absolute(path))) {
    if (!name.empty()) names.push_back(name);  // an empty name stands for a final separator
  }
  return names;
}

// True when the folder `outer` is the folder `inner` or holds it, by their real paths.
bool holdsFolder(const fs::path& outer, const fs::path& inner) {
  const std::vector<fs::path> outerNames = realNames(outer);
  const std::vector<fs::path> innerNames = realNames(inner);
  return outerNames.size() <= innerNames.size() &&
         std::equal(outerNames.begin(), outerNames.end(), innerNames.begin());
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
  // among the first to go.
  if (holdsFolder(folder, exeDirPath)) {
    logm("Remocao de arquivos antigos ignorada em " + folder.string() +
         ": a pasta inclui a pasta do player " + exeDirPath.string());
    return;
  }

  // A set orders paths by the same comparison that decides their equality, so looking a path up
  // in it finds exactly the entries a walk through the list would find.
  const std::set<fs::path> kept(keep->begin(), keep->end());
  std::list<OldFile> old;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    // An entry whose type or size cannot be read (a link whose target is gone or that loops, a
    // pipe, a file that vanished) is left alone and not counted.
    std::error_code error;
    const fs::file_status status = fs::status(entry.path(), error);
    if (error || fs::is_directory(status)) continue;
    if (kept.count(entry.path()) > 0) continue;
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
