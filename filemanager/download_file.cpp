#include "filemanager/download_file.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/http.h"
#include "common/logger.h"
#include "filemanager/status_file.h"
#include "platform/platform.h"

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

// Log line, keep list, result table, count: the order of both successful endings.
void succeed(const std::string& line, std::int32_t id, const fs::path& target, ResultTable* results,
             KeepList* keep) {
  logm(line);
  keepTarget(keep, target);
  record(results, id, true);
  status.filesDownload.fetch_add(1);
}

// The size a complete 200 answer to HEAD announces in Content-Length (leading blanks, an
// optional "+", digits up to the first other character); nothing for any other answer, a
// transfer that failed, a missing header, a value without digits, a negative value or one
// beyond 64 bits.
std::optional<std::uint64_t> announcedSize(const HttpResponse& head) {
  if (!head.complete || head.status_code != 200) return std::nullopt;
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

// The size stage failed by an error: the target is not kept, and is deleted only when it is
// smaller than `minSize`.
void failSizeStage(std::int32_t id, std::uint64_t minSize, const std::string& url,
                   const fs::path& target, ResultTable* results) {
  logm("Erro de conexao url: " + url);
  record(results, id, false);
  if (fs::exists(target) && fs::file_size(target) < minSize) fs::remove(target);
}

// The transfer stage failed by an error: nothing of this download stays on disk.
void failTransferStage(const std::exception& error, std::int32_t id, const std::string& url,
                       const fs::path& target, const fs::path& part, ResultTable* results) {
  logm("Erro no download/escrita de arquivo, filename: " + target.string() + " ,url: " + url);
  logm(error.what());
  record(results, id, false);
  removeQuietly(part);
  removeQuietly(target);
}

void download(std::int32_t id, std::uint64_t minSize, const std::string& url,
              const fs::path& target, ResultTable* results, KeepList* keep) {
  const std::string name = target.string();
  if (url.empty()) {
    logm("Url vazia ou invalida, filename: " + name);
    record(results, id, false);
    return;
  }

  // Size stage. An unknown size leaves a present target alone: a failed request must never
  // cost a local file.
  std::optional<std::uint64_t> announced;
  bool present = false;
  try {
    announced = announcedSize(httpHead(url));
    if (announced && fs::exists(target)) {
      present = fs::file_size(target) == *announced;
      if (!present) fs::remove(target);
    }
  } catch (const std::exception&) {
    fs::path part = target;
    part += ".part";
    try {
      failSizeStage(id, minSize, url, target, results);
    } catch (const std::exception& error) {
      failTransferStage(error, id, url, target, part, results);
    }
    return;
  }
  if (!announced) {
    logm("Erro de conexao url: " + url);
    record(results, id, false);
    return;
  }
  if (present) {
    succeed("Arquivo " + name + " existente", id, target, results, keep);
    return;
  }

  // Transfer stage: the body goes to "<target>.part", which becomes the target only when it is
  // complete, so the final name never shows a partial file. An answer of 200 that brings less
  // than announced, also one cut short or stalled, is asked for again.
  fs::path part = target;
  part += ".part";
  const std::string where = name + " ,url: " + url;
  try {
    fs::remove(part);  // a leftover of an interrupted run is never taken for a download
    std::uint64_t written = 0;
    long lastStatus = 200;
    for (int attempt = 1; *announced > 0; ++attempt) {
      {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        lastStatus = httpDownload(url, out).status_code;
        out.flush();
      }
      if (fs::exists(part)) written = fs::file_size(part);
      const bool again = lastStatus == 200 && written < *announced;
      if (!again || attempt >= kMaxAttempts) break;
      sleepMilliseconds(downloadRetryPauseMs);
    }

    if (!fs::exists(part)) {
      logm("Link quebrado no download de arquivos, filename: " + where);
      record(results, id, false);
      return;
    }
    if (lastStatus != 200 || written != *announced) {
      if (lastStatus == 200) {
        logm("Nao foi possivel escrever no disco, filename: " + where);
      } else {
        logm("Link quebrado no download de arquivos, filename: " + where);
      }
      record(results, id, false);
      removeQuietly(part);
      removeQuietly(target);
      return;
    }
    fs::rename(part, target);
  } catch (const std::exception& error) {
    failTransferStage(error, id, url, target, part, results);
    return;
  }
  // Outside the transfer stage: the file is in place, and a failure from here on must not
  // delete it.
  succeed("Sucesso no download de arquivos, filename: " + where, id, target, results, keep);
}

}  // namespace

void downloadFile(std::int32_t id, std::uint64_t minSize, std::string url,
                  std::filesystem::path target, ResultTable* results, KeepList* keep) {
  try {
    download(id, minSize, url, target, results, keep);
  } catch (const std::exception& error) {
    // Only a failure outside both stages (a log line or an insertion running out of memory)
    // comes here; the item counts as failed unless it was already recorded.
    logm("Erro no download de arquivo, filename: " + target.string() + ": " + error.what());
    record(results, id, false);
  }
}
