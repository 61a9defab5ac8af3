#include "filemanager/sync_run.h"

#include <json/json.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "common/globals.h"
#include "common/logger.h"
#include "common/run_lock.h"
#include "common/storage_url.h"
#include "filemanager/cache_cleanup.h"
#include "filemanager/download_pool.h"
#include "filemanager/free_space.h"
#include "filemanager/media_lists.h"
#include "filemanager/snapshot.h"
#include "filemanager/status_file.h"
#include "platform/platform.h"
#include "update/leftovers.h"
#include "update/refresh.h"

const char* const kFilesFolderLockName = "SorvoPlayerFileManager.files.lock";

namespace {

const char* const kSupportContact = "(11) 4000-2071";  // in the invalid-token message
constexpr std::int32_t kDefaultCacheSize = 2000;

// Creates the files folders and holds the files folder's run lock, returned: two player folders
// may name one files folder, and one run at a time may work in it. The lock is a file of its own
// in the files folder, apart from the player folder's: the files folder may be the player folder.
RunLock createFilesFolders() {
  const auto artworks = filesPath / "artworks";
  logm("creating files paths, " + filesPath.string() + ", " + artworks.string());
  try {
    std::filesystem::create_directories(filesPath);
    std::filesystem::create_directories(artworks);
  } catch (const std::filesystem::filesystem_error& e) {
    const std::string text =
        "Erro criando pastas de arquivos " + artworks.string() + ": " + e.code().message();
    logm(text);
    throw RunEndingError(text);
  }
  RunStart start = takeRunLock(filesPath / kFilesFolderLockName);
  if (!start.goOn) {
    logm(start.refusal);
    throw AnotherRunError(start.refusal);
  }
  if (!start.warning.empty()) logm(start.warning);
  // Status-file and snapshot temporaries of runs that were stopped during a write.
  removeTemporariesOfEndedRuns(filesPath);
  // Under the lock no other run works here, so every ".part" file is a stopped run's; one beside
  // a present target would otherwise stay until a trim happens to take it.
  if (start.held) removePartialDownloadsOfEndedRuns(filesPath);
  return std::move(start.lock);
}

struct MediaPlan {
  MediaList spots, albums, songs;
  MediaItem brand;
};

// Reads the lists and the brand item; an unreadable value ends the run with result 8.
MediaPlan readMediaPlan(const Json::Value& document) {
  MediaPlan plan;
  try {
    plan.spots = getSpotsUrls(&document);
    plan.albums = getAlbumsUrls(&document);
    plan.songs = getSongsUrls(&document);
    const Json::Value& brand = document["snapshot"]["brand"];
    plan.brand.first = brand["id"].asInt();
    plan.brand.second = getS3Url(brand["thumb_url"].asString());
  } catch (const Json::Exception&) {
    statuslogm(8, kUnparsableSnapshot);
  }
  return plan;
}

std::filesystem::path brandTarget(const MediaItem& brand) {
  return filesPath / "artworks" / ("b" + std::to_string(brand.first));
}

// The brand image and the three batches; false when anything failed or the phase broke off.
bool downloadEverything(const MediaPlan& plan, KeepList& keep) {
  try {
    ResultTable brandResults;
    downloadFile(plan.brand.first, 10000, plan.brand.second, brandTarget(plan.brand), &brandResults,
                 &keep);
    const auto brand = brandResults.find(plan.brand.first);
    bool success = brand != brandResults.end() && brand->second;

    logm("Fazendo download de " + std::to_string(plan.spots.size()) + " Spots");
    success = downloadSpots(plan.spots, filesPath, &keep) && success;
    logm("Fazendo download de " + std::to_string(plan.songs.size()) + " Songs");
    success = downloadSongs(plan.songs, filesPath, &keep) && success;
    logm("Fazendo download de " + std::to_string(plan.albums.size()) + " albums");
    success = downloadAlbums(plan.albums, filesPath / "artworks", &keep) && success;
    return success;
  } catch (const std::exception&) {
    logm("Erro downloading files ...");
    return false;
  }
}

// Adds to the keep list every file of the snapshot that is on disk and not on it yet, whatever
// its item's outcome: a size request that failed, or a phase that broke off before the item,
// must not let the trim take a good local copy. The counts of the run are left as they are.
void keepSnapshotFilesOnDisk(const MediaPlan& plan, KeepList& keep) {
  std::set<std::filesystem::path> kept(keep.begin(), keep.end());
  const auto keepIfOnDisk = [&](const std::filesystem::path& target) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, error)) &&
        kept.insert(target).second) {
      keep.push_back(target);
    }
  };
  keepIfOnDisk(brandTarget(plan.brand));
  for (const auto& [id, url] : plan.spots) keepIfOnDisk(filesPath / spotFileName(id));
  for (const auto& [id, url] : plan.songs) keepIfOnDisk(filesPath / songFileName(id));
  for (const auto& [id, url] : plan.albums) {
    keepIfOnDisk(filesPath / "artworks" / albumFileName(id));
  }
}

void cleanCache(const Json::Value& document, const KeepList& keep) {
  try {
    std::int32_t cacheSize = document["snapshot"]["player"]["cache_size"].asInt();
    if (cacheSize <= 0) cacheSize = kDefaultCacheSize;
    deleteOldFiles(filesPath, &keep, static_cast<std::uint32_t>(cacheSize));
  } catch (const std::exception&) {
    logm("Erro removendo alguns arquivos antigos");
  }
}

}  // namespace

void synchronize() {
  removeLeftoversOfEndedRuns(exeDirPath);
  updateq9exe(exeDirPath);
  const RunLock filesFolderLock = createFilesFolders();

  if (!validateToken(token)) {
    statuslogm(
        4, std::string("Token invalido, por favor contate o suporte. Whatapp: ") + kSupportContact);
  }
  createStatusFile();

  const std::string snapshotUrl = getS3Url(getSnapshotUrl(token, instance_key, version));
  logm("Download da url de snapshot ok");

  KeepList keep;
  Json::Value document;
  getSnapshotJson(filesPath, snapshotUrl, &document);

  status.filesDownload.store(2);
  keep.push_back(filesPath / "snapshot.json");
  keep.push_back(filesPath / "snapshot_state.json");

  const MediaPlan plan = readMediaPlan(document);
  status.filesTotal =
      static_cast<std::int32_t>(plan.spots.size() + plan.songs.size() + plan.albums.size() + 3);

  const bool success = downloadEverything(plan, keep);
  keepSnapshotFilesOnDisk(plan, keep);
  cleanCache(document, keep);

  logm("songs " + std::to_string(status.songsDownload) + " / " + std::to_string(status.songsTotal) +
       " downloads");
  logm("spots " + std::to_string(status.spotsDownload) + " / " + std::to_string(status.spotsTotal) +
       " downloads");
  logm("albums " + std::to_string(status.albumsDownload) + " / " +
       std::to_string(status.albumsTotal) + " downloads");

  if (getUserFreeDiskSpace(filesPath, true) == 0) {
    statuslogm(12, "Disco cheio, download incompleto...");
  }

  status.result = success ? 10 : 9;
  status.resultMessage = success ? "Download completo sem erros de download"
                                 : "Download completo com alguns erros de download";
  logm(status.resultMessage + " \n");
  status.finished = true;
  createStatusFile();
}
