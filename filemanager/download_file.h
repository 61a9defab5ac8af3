// Download of one media file into the files folder, with size check and retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>

using ResultTable = std::map<int, bool>;            // media id -> success; first outcome stands
using KeepList = std::list<std::filesystem::path>;  // files the current snapshot owns

extern std::mutex mutex3_;  // guards every result table and the keep list, one insertion at a time

// Pause between download attempts, in milliseconds (1000).
extern unsigned downloadRetryPauseMs;

// Brings `url` to `target`: keeps a present file of the size a HEAD request announces, otherwise
// downloads it into "<target>.part" and renames it into place once complete. An answer of 200
// that brings fewer bytes than announced (also one cut short or stalled) is asked for again, up
// to three attempts `downloadRetryPauseMs` apart; any other status ends the attempts. When HEAD
// gives no size (no complete answer, a status other than 200, no readable Content-Length) the
// item fails and a present target is left untouched.
// Records the outcome for `id` in `*results` (the first outcome stands), and on success appends
// the target to `*keep` and counts it in `status.filesDownload`. Every outcome is logged; never
// throws for a failed request or file operation.
void downloadFile(std::int32_t id, std::uint64_t minSize, std::string url,
                  std::filesystem::path target, ResultTable* results, KeepList* keep);
