#include "update/leftovers.h"

#include <json/json.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/logger.h"
#include "platform/platform.h"
#include "update/package.h"

namespace {

// True when the file `path` holds one whole JSON object and nothing after it.
bool readsAsJsonObject(const std::filesystem::path& path) {
  std::ifstream in;
  if (!openFileForReading(in, path)) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return false;
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
}

void logRemoval(const LeftoverRemoval& removal) {
  if (removal.error) {
    logm("Erro removendo arquivo temporario " + removal.path.string() + ": " +
         removal.error.message());
  } else {
    logm("Arquivo temporario de execucao interrompida, removido: " + removal.path.string());
  }
}

// The copy that a stamp keeps while it runs is needed no more once config.json reads whole.
void removeStampCopyOfEndedRun(const std::filesystem::path& dir) {
  const std::filesystem::path config = dir / "config.json";
  const std::filesystem::path backup = dir / "config.json~";
  // Asked while config.json~ is held here, so no stamp is replacing config.json meanwhile.
  const auto needless = [&] {
    if (readsAsJsonObject(config)) return true;
    if (readsAsJsonObject(backup)) {
      logm("Mantendo " + backup.string() + ": " + config.string() +
           " nao pode ser lido como JSON e config.json~ sim");
    }
    return false;
  };
  std::error_code error;
  const bool removed = removeIfAbandoned(backup, needless, error);
  if (removed || error) logRemoval({backup, error});
}

// Removes from the open folder `folder`, named `path`, each regular file (not a link) whose name
// ends in `ending`, by its name in that very folder, and logs each.
void removeFilesEndingIn(const OpenFolder& folder, const std::filesystem::path& path,
                         const std::string& ending) {
  std::error_code error;
  const auto names = folder.entryNames(error);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
    const auto entry = folder.entryStatus(name, false, error);
    if (!entry || entry->kind != EntryKind::File) continue;
    folder.removeEntry(name, error);
    logRemoval({path / name, error});
  }
}

}  // namespace

void removeTemporariesOfEndedRuns(const std::filesystem::path& folder) {
  for (const LeftoverRemoval& removal : removeAbandonedTemporaries(folder)) logRemoval(removal);
}

void removeLeftoversOfEndedRuns(const std::filesystem::path& dir) {
  removeTemporariesOfEndedRuns(dir);
  removeTemporariesOfEndedRuns(dir / "resources");
  removeStampCopyOfEndedRun(dir);
  removeAbandonedPackageFolders();
}

const char* const kPartialSuffix = ".part";

std::filesystem::path partialDownloadPath(std::filesystem::path target) {
  return target += kPartialSuffix;
}

void removePartialDownloadsOfEndedRuns(const std::filesystem::path& files) {
  // Through open folders: artworks/ is entered only as the folder it is, never through a link
  // that another account may have put in its place.
  std::error_code error;
  const std::optional<OpenFolder> top = OpenFolder::open(files, error);
  if (!top) return;
  removeFilesEndingIn(*top, files, std::string(".ruvo") + kPartialSuffix);
  if (const auto artworks = top->openFolder("artworks", error)) {
    removeFilesEndingIn(*artworks, files / "artworks", kPartialSuffix);
  }
}
