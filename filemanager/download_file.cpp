#include "filemanager/download_file.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/file_read.h"
#include "common/http.h"
#include "common/logger.h"
#include "filemanager/status_file.h"
#include "platform/platform.h"
#include "update/leftovers.h"

namespace fs = std::filesystem;

std::mutex mutex3_;
unsigned downloadRetryPauseMs = 1000;

namespace {

constexpr int kMaxAttempts = 3;

void record(ResultTable* results, std::int32_t id, bool success) {
  std::lock_guard lock(mutex3_);
  results->emplace(id, success);  // never replaces: the first outcome stands
}

void keepTarget(KeepList* keep, const fs::path& target) {
  std::lock_guard lock(mutex3_);
  keep->push_back(target);
}

// One call's fixed values.
struct Item {
  std::int32_t id;
  std::uint64_t minSize;
  const std::string& url;
  const fs::path& target;
  fs::path part;  // "<target>.part": the body goes here until it is complete
  ResultTable* results;
  KeepList* keep;
};

// The target and URL as the transfer's messages name them, the URL (from the snapshot) on one
// line.
std::string whereOf(const Item& item) {
  return item.target.string() + " ,url: " + escapeControlCharacters(item.url);
}

// Log line, keep list, result table, count: the order of both successful endings.
void succeed(const std::string& line, const Item& item) {
  logm(line);
  keepTarget(item.keep, item.target);
  record(item.results, item.id, true);
  status.filesDownload.fetch_add(1);
}

// The size a complete 200 answer to HEAD announces in Content-Length (leading blanks, an
// optional "+", digits up to the first other character); nothing for any other answer, a
// transfer that failed, a missing header, a value without digits, a negative value or one
// beyond 64 bits.
std::optional<std::uint64_t> announcedSize(const HttpResponse& head) {
  if (!head.completeOk()) return std::nullopt;
  const auto found = head.header.find("Content-Length");
  if (found == head.header.end()) return std::nullopt;
  const std::string& text = found->second;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::uint64_t size = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (size > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  return size;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The transfer stage failed by an error: nothing of this download stays on disk.
void failTransferStage(const std::exception& error, const Item& item) {
  logm("Erro no download/escrita de arquivo, filename: " + whereOf(item));
  logm(escapeControlCharacters(error.what()));
  record(item.results, item.id, false);
  removeQuietly(item.part);
  removeQuietly(item.target);
}

// The size stage failed by an error: the target is not kept, and is deleted only when it is
// smaller than `minSize`. An error while doing so is handled as one of the transfer stage.
void failSizeStage(const Item& item) {
  try {
    logm("Erro de conexao url: " + escapeControlCharacters(item.url));
    record(item.results, item.id, false);
    if (fs::exists(item.target) && fs::file_size(item.target) < item.minSize) {
      fs::remove(item.target);
    }
  } catch (const std::exception& error) {
    failTransferStage(error, item);
  }
}

enum class SizeOutcome {
  Failed,   // the stage failed by an error, already handled: the item is recorded as failed
  Unknown,  // no size was announced; a present target was left alone
  Present,  // the target is present with the announced size
  Needed,   // no target is present (a stale one was deleted): the file must be downloaded
};

// Size stage: asks for the size and compares a present target with it, deleting the target
// when the size differs. An unknown size leaves a present target alone: a failed request must
// never cost a local file. Sets `announced` when a size was announced.
SizeOutcome checkSize(const Item& item, std::uint64_t& announced) {
  try {
    const std::optional<std::uint64_t> size = announcedSize(httpHead(item.url));
    if (!size) return SizeOutcome::Unknown;
    announced = *size;
    if (fs::exists(item.target)) {
      if (fs::file_size(item.target) == announced) return SizeOutcome::Present;
      fs::remove(item.target);
    }
    return SizeOutcome::Needed;
  } catch (const std::exception&) {
    failSizeStage(item);
    return SizeOutcome::Failed;
  }
}

// Transfer stage: the body goes to the ".part" file, which becomes the target only when it is
// complete, so the final name never shows a partial file. An answer of 200 that brings less
// than `announced`, also one cut short or stalled, is asked for again. True when the complete
// file is in place; otherwise the failure is logged and recorded, and neither file is left.
bool transfer(const Item& item, std::uint64_t announced) {
  const std::string where = whereOf(item);
  try {
    fs::remove(item.part);  // a leftover of an interrupted run is never taken for a download
    std::uint64_t written = 0;
    long lastStatus = 200;
    for (int attempt = 1; announced > 0; ++attempt) {
      {
        // Our own name: whatever stood there was removed above, and nothing put there since is
        // followed or waited on.
        std::ofstream out;
        std::error_code ignored;  // a file not opened takes no byte, and is reported below
        openFileForWriting(out, item.part, std::ios::trunc, ignored);
        lastStatus = httpDownload(item.url, out).status_code;
        out.flush();
      }
      if (fs::exists(item.part)) written = fs::file_size(item.part);
      const bool again = lastStatus == 200 && written < announced;
      if (!again || attempt >= kMaxAttempts) break;
      sleepMilliseconds(downloadRetryPauseMs);
    }

    if (!fs::exists(item.part)) {
      logm("Link quebrado no download de arquivos, filename: " + where);
      record(item.results, item.id, false);
      return false;
    }
    if (lastStatus != 200 || written != announced) {
      if (lastStatus == 200) {
        logm("Nao foi possivel escrever no disco, filename: " + where);
      } else {
        logm("Link quebrado no download de arquivos, filename: " + where);
      }
      record(item.results, item.id, false);
      removeQuietly(item.part);
      removeQuietly(item.target);
      return false;
    }
    fs::rename(item.part, item.target);
    return true;
  } catch (const std::exception& error) {
    failTransferStage(error, item);
    return false;
  }
}

void download(std::int32_t id, std::uint64_t minSize, const std::string& url,
              const fs::path& target, ResultTable* results, KeepList* keep) {
  if (url.empty()) {
    logm("Url vazia ou invalida, filename: " + target.string());
    record(results, id, false);
    return;
  }

  const Item item{id, minSize, url, target, partialDownloadPath(target), results, keep};
  std::uint64_t announced = 0;
  switch (checkSize(item, announced)) {
    case SizeOutcome::Failed:
      return;
    case SizeOutcome::Unknown:
      logm("Erro de conexao url: " + escapeControlCharacters(item.url));
      record(item.results, item.id, false);
      return;
    case SizeOutcome::Present:
      succeed("Arquivo " + item.target.string() + " existente", item);
      return;
    case SizeOutcome::Needed:
      break;
  }

  if (!transfer(item, announced)) return;
  // Outside the transfer stage: the file is in place, and a failure from here on must not
  // delete it.
  succeed("Sucesso no download de arquivos, filename: " + whereOf(item), item);
}

}  // namespace

void downloadFile(std::int32_t id, std::uint64_t minSize, std::string url,
                  std::filesystem::path target, ResultTable* results, KeepList* keep) {
  try {
    download(id, minSize, url, target, results, keep);
  } catch (const std::exception& error) {
    // Only a failure outside both stages (a log line or an insertion running out of memory)
    // comes here; the item counts as failed unless it was already recorded.
    logm("Erro no download de arquivo, filename: " + target.string() + ": " +
         escapeControlCharacters(error.what()));
    record(results, id, false);
  }
}
