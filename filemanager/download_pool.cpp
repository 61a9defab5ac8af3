#include "filemanager/download_pool.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "common/logger.h"
#include "filemanager/status_file.h"

std::vector<std::thread> threads;
std::atomic<std::int32_t> nthreads{0};
std::function<void()> poolStatusWriter = createStatusFile;
PoolDownloader poolDownloader = downloadFile;

std::string spotFileName(std::int32_t id) { return "s" + std::to_string(id) + ".ruvo"; }
std::string songFileName(std::int32_t id) { return std::to_string(id) + ".ruvo"; }
std::string albumFileName(std::int32_t id) { return std::to_string(id) + ".ruvo"; }

namespace {

struct Category {
  const char* logPrefix;
  std::string (*fileName)(std::int32_t id);
  std::int32_t minSize;
  const char* failureMessage;
  std::int32_t SyncStatus::*count;
};

const Category kSpots{"Downloading spot ", spotFileName, 128288,
                      "Erro no download de spots, id : ", &SyncStatus::spotsDownload};
const Category kSongs{"Downloading song ", songFileName, 1400000,
                      "Erro no download de songs, id : ", &SyncStatus::songsDownload};
const Category kAlbums{"Downloading album ", albumFileName, 3000,
                       "Link quebrado no download de album, id : ", &SyncStatus::albumsDownload};

// The workers that have ended and are not joined yet, by thread id. A worker adds itself as the
// last thing it does; the main thread removes the ids it joins, before they can be reused.
std::mutex endedMutex;
std::condition_variable workerEnded;
std::vector<std::thread::id> ended;

void announceEnd() {
  {
    const std::lock_guard lock(endedMutex);
    ended.push_back(std::this_thread::get_id());
  }
  workerEnded.notify_one();
}

// Waits until at least one worker of `threads` has ended, then joins every worker that has
// ended and removes it from `threads`; the others keep their order.
void joinEnded() {
  std::unique_lock lock(endedMutex);
  workerEnded.wait(lock, [] { return !ended.empty(); });
  const std::vector<std::thread::id> done = std::exchange(ended, {});
  lock.unlock();
  for (auto& worker : threads) {
    if (std::find(done.begin(), done.end(), worker.get_id()) != done.end()) worker.join();
  }
  std::erase_if(threads, [](const std::thread& worker) { return !worker.joinable(); });
}

// Joins every started worker in start order and empties `threads`.
void joinStarted() {
  for (auto& worker : threads) {
    if (worker.joinable()) worker.join();
  }
  threads.clear();
  const std::lock_guard lock(endedMutex);
  ended.clear();
}

void startAll(const Category& category, const MediaList& list, const std::filesystem::path& folder,
              ResultTable* results, KeepList* keep) {
  const std::string total = std::to_string(list.size());
  // Per id, the end of its latest worker. A repeated id names the same target, so its worker
  // first waits for the earlier one to end; it then finds the file present and counts it.
  std::map<std::int32_t, std::shared_future<void>> lastEnd;
  std::size_t counter = 0;
  for (const auto& [id, url] : list) {
    ++counter;
    logm(category.logPrefix + std::to_string(counter) + " de " + total);
    const auto target = folder / category.fileName(id);
    std::shared_future<void>& last = lastEnd[id];
    last = downloadFileMT(id, category.minSize, url, target, results, keep, last);
  }
}

bool runBatch(const Category& category, const MediaList& list, const std::filesystem::path& folder,
              KeepList* keep) {
  ResultTable results;
  try {
    startAll(category, list, folder, &results, keep);
  } catch (...) {
    joinStarted();  // no worker may outlive the batch, whatever ended it
    throw;
  }
  wait_all_threads(keep);

  std::int32_t count = 0;
  bool all = true;
  for (const auto& [id, success] : results) {
    if (success) {
      ++count;
    } else {
      logm(category.failureMessage + std::to_string(id));
      all = false;
    }
  }
  status.*category.count = count;
  return all;
}

}  // namespace

std::shared_future<void> downloadFileMT(std::int32_t id, std::int32_t minSize, std::string url,
                                        std::filesystem::path target, ResultTable* results,
                                        KeepList* keep, std::shared_future<void> after) {
  if (threads.size() >= kMaxDownloadThreads) {
    if (nthreads.load() > 3) {
      poolStatusWriter();
      nthreads.exchange(0);
    }
    joinEnded();
  }
  const auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(minSize));
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  threads.emplace_back([id, widened, url = std::move(url), target = std::move(target), results,
                        keep, after = std::move(after), end = std::move(end)]() mutable {
    if (after.valid()) after.wait();
    poolDownloader(id, widened, std::move(url), std::move(target), results, keep);
    announceEnd();
    end.set_value();
  });
  nthreads.fetch_add(1);
  return ended;
}

void wait_all_threads(KeepList* /*keep*/) {
  joinStarted();
  poolStatusWriter();
}

bool downloadSpots(MediaList list, std::filesystem::path folder, KeepList* keep) {
  return runBatch(kSpots, list, folder, keep);
}

bool downloadSongs(MediaList list, std::filesystem::path folder, KeepList* keep) {
  return runBatch(kSongs, list, folder, keep);
}

bool downloadAlbums(MediaList list, std::filesystem::path folder, KeepList* keep) {
  return runBatch(kAlbums, list, folder, keep);
}
