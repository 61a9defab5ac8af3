#include "filemanager/download_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/globals.h"
#include "common/logger.h"
#include "filemanager/status_file.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kWriteMark = "(status file written)";

// `nthreads` at each status-file write of the pool; main thread only.
std::vector<std::int32_t> statusWrites;

// Marks each write in the log, so that its place among the batch's lines shows, and writes the
// real status file while the workers run.
void recordingStatusWriter() {
  statusWrites.push_back(nthreads.load());
  logm(kWriteMark);
  createStatusFile();
}

// Waits until `condition` holds, looking every millisecond; gives up after 10 s, far beyond what
// any wait of these tests needs, so that a pool that never lets the condition come true fails the
// test instead of hanging it. True when the condition held.
bool waitUntil(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `list` with each URL marked by the item's place in it, from 1: "<url>?item=<n>" (the server
// looks at the path alone), so that a worker knows which item it downloads.
MediaList numbered(MediaList list) {
  for (std::size_t i = 0; i < list.size(); ++i) list[i].second += "?item=" + std::to_string(i + 1);
  return list;
}

int itemOf(const std::string& url) { return std::stoi(url.substr(url.rfind('=') + 1)); }

class DownloadPoolTest : public FixtureServerTest {
 protected:
  void SetUp() override {
    FixtureServerTest::SetUp();
    resetStatus();
    statusWrites.clear();
    nthreads = 0;
  }
  void TearDown() override {
    nthreads = 0;
    resetStatus();
  }

  // `count` items with ids first, first + 1, ..., each on its own path answering `size` bytes,
  // the GET after `getDelayMs`.
  MediaList items(int first, int count, int getDelayMs = 0, long long size = 100) {
    MediaList list;
    for (int id = first; id < first + count; ++id) {
      const std::string path = "/m/" + std::to_string(id);
      FixtureAnswer head = FixtureAnswer::bytes(size);
      head.method = "HEAD";
      FixtureAnswer get = FixtureAnswer::bytes(size);
      get.method = "GET";
      get.delayMs = getDelayMs;
      server().setRoutes(path, {head, get});
      list.emplace_back(id, server().url(path));
    }
    return list;
  }

  // Whether `message` was logged so far; safe while workers log, as `logm` writes each line
  // under the log's lock.
  bool logged(const std::string& message) const {
    const std::shared_lock lock(mutex_);
    const auto lines = log_.messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // Position of the first message equal to `message`, or -1.
  long lineOf(const std::string& message) const {
    const auto lines = log_.messages();
    const auto found = std::find(lines.begin(), lines.end(), message);
    return found == lines.end() ? -1 : found - lines.begin();
  }

  // A download whose worker first waits until the main thread has logged the start of the item
  // eight places after its own, or of the batch's last item ("<prefix><n> de <total>"), for
  // a numbered list: at each start that finds the pool full, only the oldest worker has ended.
  PoolDownloader inTurn(const std::string& prefix, int total) {
    return [this, prefix, total](std::int32_t id, std::uint64_t minSize, std::string url,
                                 fs::path target, ResultTable* results, KeepList* keep) {
      const std::string start = prefix + std::to_string(std::min(itemOf(url) + 8, total)) + " de " +
                                std::to_string(total);
      EXPECT_TRUE(waitUntil([&] { return logged(start); })) << url;
      downloadFile(id, minSize, std::move(url), std::move(target), results, keep);
    };
  }

  TempDir dir_;
  KeepList keep_;
  // The status file goes to the test's folder, each write through recordingStatusWriter.
  const ScopedOverride<fs::path> filesPath_{filesPath, dir_.path()};
  const ScopedOverride<std::function<void()>> statusWriter_{poolStatusWriter,
                                                            recordingStatusWriter};
  LogCapture log_;
};

// Every GET lasts at least kGetMs on the server, so nine GETs arriving within kGetMs would
// have run at once. (The server's own peak can count a finished request a moment too long, so
// it only shows that downloads did overlap.)
TEST_F(DownloadPoolTest, RunsAtMostEightDownloadsAtOnce) {
  constexpr int kGetMs = 200;
  const MediaList list = items(1, 20, kGetMs);

  EXPECT_TRUE(downloadSongs(list, dir_.path(), &keep_));

  std::vector<long long> gets;
  for (const auto& r : server().requests()) {
    if (r.method == "GET") gets.push_back(r.timeMs);
  }
  ASSERT_EQ(20u, gets.size());
  std::sort(gets.begin(), gets.end());
  for (std::size_t i = 0; i + 8 < gets.size(); ++i) {
    EXPECT_GE(gets[i + 8] - gets[i], kGetMs - 2) << "GETs " << i << " to " << i + 8;
  }
  EXPECT_GE(server().peakConcurrent(), 3);
  EXPECT_TRUE(threads.empty());
  EXPECT_EQ(20, status.songsDownload);
  EXPECT_EQ(20, status.filesDownload.load());
  EXPECT_EQ(20u, keep_.size());
  for (const auto& [id, url] : list) {
    EXPECT_EQ(fixturePattern(100), readFile(dir_ / (std::to_string(id) + ".ruvo"))) << id;
  }
}

// The 9th and the 13th start of the first batch find the pool full with more than three starts
// since the last periodic write; the count of starts carries over into the next batch. A
// repeated id is started like any other item, so it keeps that schedule. The workers end in the
// order they started, one at each start that finds the pool full (see inTurn).
TEST_F(DownloadPoolTest, WritesTheStatusFileAtTheNinthAndThirteenthStart) {
  const auto withRepeats = [this] {
    MediaList list = items(1, 12);
    list.insert(list.begin() + 9, list[2]);  // the 10th item repeats id 3
    list.push_back(list.back());             // the 14th repeats id 12, whose worker still runs
    return list;
  };
  const struct {
    const char* name;
    std::function<MediaList()> list;
    std::int32_t ids;
  } cases[] = {
      {"distinct ids", [this] { return items(1, 14); }, 14},
      {"repeated ids", withRepeats, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    log_.clear();
    statusWrites.clear();
    nthreads = 0;
    resetStatus();
    TempDir folder;

    {
      const ScopedOverride<PoolDownloader> turns(poolDownloader, inTurn("Downloading spot ", 14));
      EXPECT_TRUE(downloadSpots(numbered(c.list()), folder.path(), &keep_));
    }

    const auto mark = [this](int n) {
      return lineOf("Downloading spot " + std::to_string(n) + " de 14");
    };
    std::vector<long> writes;
    const auto lines = log_.messages();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == kWriteMark) writes.push_back(static_cast<long>(i));
    }
    ASSERT_EQ(3u, writes.size());
    EXPECT_LT(mark(9), writes[0]);
    EXPECT_LT(writes[0], mark(10));
    EXPECT_LT(mark(13), writes[1]);
    EXPECT_LT(writes[1], mark(14));
    EXPECT_LT(mark(14), writes[2]);
    EXPECT_EQ((std::vector<std::int32_t>{8, 4, 2}), statusWrites);

    // The batch's count is stored after its last write.
    EXPECT_EQ(c.ids, status.spotsDownload);
    EXPECT_EQ(14, status.filesDownload.load());
    EXPECT_NE(std::string::npos,
              readFile(dir_ / "snapshot_state.json").find("\"spotsDownload\" : 0"));

    {
      const ScopedOverride<PoolDownloader> turns(poolDownloader, inTurn("Downloading song ", 3));
      EXPECT_TRUE(downloadSongs(numbered(items(100, 3)), folder.path(), &keep_));
    }
    EXPECT_EQ((std::vector<std::int32_t>{8, 4, 2, 5}), statusWrites);
    EXPECT_NE(std::string::npos, readFile(dir_ / "snapshot_state.json")
                                     .find("\"spotsDownload\" : " + std::to_string(c.ids)));
  }
}

// A slow file holds only its own slot: the ninth file starts as soon as a younger worker has
// ended, while the first is still waiting for the ninth to begin. Log lines and status-file
// writes come as they do when the oldest ends first.
TEST_F(DownloadPoolTest, AWorkerThatEndsFreesItsSlotWhileAnOlderOneRuns) {
  const MediaList list = numbered(items(1, 9));
  std::atomic<bool> ninthBegan{false};
  std::atomic<bool> firstWaited{false};
  const ScopedOverride<PoolDownloader> slowFirst(
      poolDownloader, [&](std::int32_t id, std::uint64_t minSize, std::string url, fs::path target,
                          ResultTable* results, KeepList* keep) {
        const int item = itemOf(url);
        if (item == 9) ninthBegan = true;
        if (item == 1) firstWaited = waitUntil([&] { return ninthBegan.load(); });
        downloadFile(id, minSize, std::move(url), std::move(target), results, keep);
      });

  EXPECT_TRUE(downloadSongs(list, dir_.path(), &keep_));

  EXPECT_TRUE(firstWaited) << "the ninth file started only once the first had ended";
  const std::string first = (dir_ / "1.ruvo").string();
  std::vector<std::string> order;
  for (int n = 1; n <= 9; ++n) order.push_back("Downloading song " + std::to_string(n) + " de 9");
  order.insert(order.end(),
               {kWriteMark,
                "Sucesso no download de arquivos, filename: " + first + " ,url: " + list[0].second,
                kWriteMark});
  EXPECT_TRUE(logHasInOrder(log_.text(), order));
  EXPECT_EQ((std::vector<std::int32_t>{8, 1}), statusWrites);
  EXPECT_TRUE(threads.empty());
  EXPECT_EQ(9, status.songsDownload);
  EXPECT_EQ(9, status.filesDownload.load());
}

// A start that finds the pool full joins every worker that has ended, wherever it stands, and
// leaves those still running in `threads`, the oldest included.
TEST_F(DownloadPoolTest, AFullPoolJoinsEveryWorkerThatHasEnded) {
  std::mutex releasedMutex;
  std::set<std::int32_t> released;
  const auto release = [&](std::set<std::int32_t> ids) {
    const std::lock_guard lock(releasedMutex);
    released.merge(ids);
  };
  const ScopedOverride<PoolDownloader> held(
      poolDownloader,
      [&](std::int32_t id, std::uint64_t, std::string, fs::path, ResultTable*, KeepList*) {
        EXPECT_TRUE(waitUntil([&] {
          const std::lock_guard lock(releasedMutex);
          return released.count(id) == 1;
        })) << id;
      });
  ResultTable results;
  std::vector<std::shared_future<void>> ends;
  const auto start = [&](std::int32_t id) {
    ends.push_back(downloadFileMT(id, 0, "", dir_ / std::to_string(id), &results, &keep_));
  };
  for (std::int32_t id = 1; id <= 8; ++id) start(id);
  release({3, 6});
  ends[2].wait();
  ends[5].wait();

  start(9);

  EXPECT_EQ(7u, threads.size());
  EXPECT_EQ(std::future_status::timeout, ends[0].wait_for(std::chrono::seconds(0)));
  EXPECT_EQ((std::vector<std::int32_t>{8}), statusWrites);
  EXPECT_EQ(1, nthreads.load());
  release({1, 2, 4, 5, 7, 8, 9});
  wait_all_threads(&keep_);
  EXPECT_TRUE(threads.empty());
}

// Each category names its files and reports its failures its own way; failures are logged in
// ascending id order once every worker has ended.
TEST_F(DownloadPoolTest, TalliesEachCategoryAfterAllWorkersEnded) {
  using Batch = bool (*)(MediaList, fs::path, KeepList*);
  const struct {
    Batch batch;
    const char* prefix;
    const char* file;
    const char* failure;
    std::int32_t SyncStatus::*count;
  } cases[] = {
      {downloadSpots, "Downloading spot ", "s20.ruvo",
       "Erro no download de spots, id : ", &SyncStatus::spotsDownload},
      {downloadSongs, "Downloading song ", "20.ruvo",
       "Erro no download de songs, id : ", &SyncStatus::songsDownload},
      {downloadAlbums, "Downloading album ", "20.ruvo",
       "Link quebrado no download de album, id : ", &SyncStatus::albumsDownload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    server().reset();
    log_.clear();
    TempDir folder;
    MediaList list = items(20, 1, 300);  // the success ends last
    list.insert(list.begin(), {30, server().url("/missing/30")});
    list.insert(list.begin() + 1, {-10, server().url("/missing/-10")});

    EXPECT_FALSE(c.batch(list, folder.path(), &keep_));

    EXPECT_TRUE(fs::exists(folder / c.file));
    EXPECT_EQ(1, status.*c.count);
    const long success =
        lineOf("Sucesso no download de arquivos, filename: " + (folder / c.file).string() +
               " ,url: " + list[2].second);
    const long first = lineOf(c.failure + std::string("-10"));
    const long second = lineOf(c.failure + std::string("30"));
    EXPECT_LT(lineOf(c.prefix + std::string("3 de 3")), success);
    EXPECT_LT(success, first);
    EXPECT_LT(first, second);
  }
}

// A repeated id names the same file: its worker waits until the earlier one has ended, then
// finds the file present and counts it, so every item of a complete batch is counted once.
TEST_F(DownloadPoolTest, ARepeatedIdWaitsForItsEarlierWorkerAndFindsTheFile) {
  constexpr int kGetMs = 300;
  MediaList list = items(5, 1, kGetMs);
  const MediaList other = items(6, 1);
  list.push_back(list[0]);
  list.push_back(other[0]);

  EXPECT_TRUE(downloadSongs(list, dir_.path(), &keep_));

  std::vector<long long> heads;
  std::vector<long long> gets;
  for (const auto& r : server().requests()) {
    if (r.path != "/m/5") continue;
    (r.method == "GET" ? gets : heads).push_back(r.timeMs);
  }
  ASSERT_EQ(1u, gets.size());
  ASSERT_EQ(2u, heads.size());
  EXPECT_GE(heads[1] - gets[0], kGetMs - 2) << "the repeat asked while the first was running";
  const std::string target = (dir_ / "5.ruvo").string();
  EXPECT_LT(
      lineOf("Sucesso no download de arquivos, filename: " + target + " ,url: " + list[0].second),
      lineOf("Arquivo " + target + " existente"));
  EXPECT_EQ(2, status.songsDownload);
  EXPECT_EQ(3, status.filesDownload.load());
  EXPECT_EQ(3u, keep_.size());
}

// Two items of one id that fare differently: the first outcome stands for the batch, and the
// later download still counts as a file on disk.
TEST_F(DownloadPoolTest, TheFirstOutcomeOfARepeatedIdStands) {
  const MediaList good = items(5, 1);
  const MediaList list{{5, server().url("/missing/5")}, good[0]};

  EXPECT_FALSE(downloadAlbums(list, dir_.path(), &keep_));

  EXPECT_EQ(fixturePattern(100), readFile(dir_ / "5.ruvo"));
  EXPECT_EQ(0, status.albumsDownload);
  EXPECT_EQ(1, status.filesDownload.load());
  const auto lines = log_.messages();
  EXPECT_EQ(1,
            std::count(lines.begin(), lines.end(), "Link quebrado no download de album, id : 5"));
}

TEST_F(DownloadPoolTest, AnEmptyListStartsNothingAndWritesTheStatusOnce) {
  status.albumsDownload = 7;

  EXPECT_TRUE(downloadAlbums({}, dir_ / "artworks", &keep_));

  EXPECT_EQ(0, status.albumsDownload);
  EXPECT_EQ((std::vector<std::int32_t>{0}), statusWrites);
  EXPECT_EQ((std::vector<std::string>{kWriteMark}), log_.messages());
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
