// Parallel download of a media category: one worker thread per file, at most eight at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "filemanager/download_file.h"
#include "filemanager/media_lists.h"

constexpr std::size_t kMaxDownloadThreads = 8;

extern std::vector<std::thread> threads;    // started workers not yet joined, oldest first
extern std::atomic<std::int32_t> nthreads;  // workers started since the last periodic status write

// Every status-file write of the pool goes through this; `createStatusFile` unless a test
// replaces it. Called on the main thread only.
extern std::function<void()> poolStatusWriter;

// What a worker runs for its file; `downloadFile` unless a test replaces it. Set it only while
// no worker runs.
using PoolDownloader =
    std::function<void(std::int32_t id, std::uint64_t minSize, std::string url,
                       std::filesystem::path target, ResultTable* results, KeepList* keep)>;
extern PoolDownloader poolDownloader;

// Starts one worker running `poolDownloader` (with `minSize` widened with its sign); when eight
// are in `threads`, first writes the status file (if more than three were started since the
// last such write, resetting `nthreads`), then waits until any one of them has ended and joins
// every one that has, so a slow file holds no other slot. A valid `after` is waited for by the
// worker before it downloads. Returns the worker's end, ready once its download call returned
// and the worker counts as ended for a start that waits for a slot. Main thread only. Throws
// std::system_error when no thread can be started; the workers already in `threads` are then left
// running.
std::shared_future<void> downloadFileMT(std::int32_t id, std::int32_t minSize, std::string url,
                                        std::filesystem::path target, ResultTable* results,
                                        KeepList* keep, std::shared_future<void> after = {});

// Joins every worker in start order, empties `threads` and writes the status file (also when
// no worker was started). `keep` is not used.
void wait_all_threads(KeepList* keep);

// The name of the file that the batch of spots, songs or album artworks downloads the item `id`
// into, in the folder the batch is given: "s<id>.ruvo", "<id>.ruvo" and "<id>.ruvo".
std::string spotFileName(std::int32_t id);
std::string songFileName(std::int32_t id);
std::string albumFileName(std::int32_t id);

// One batch per category: logs "Downloading <kind> <n> de <total>" for each item and starts a
// worker per item, joins them all, logs the failed ids in ascending order and stores the number
// of successful ids in `status`. The worker of a repeated id waits for the earlier worker of
// that id to end before it downloads, so one target never has two downloads at once; the first
// outcome recorded for the id stands, while `status.filesDownload` counts every success.
// True when every id of the batch succeeded (also when empty). An error that ends the batch
// (a worker that cannot be started) leaves it only after every started worker is joined.
bool downloadSpots(MediaList list, std::filesystem::path folder, KeepList* keep);
bool downloadSongs(MediaList list, std::filesystem::path folder, KeepList* keep);
bool downloadAlbums(MediaList list, std::filesystem::path folder, KeepList* keep);
