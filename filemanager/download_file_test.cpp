#include "filemanager/download_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "common/http.h"
#include "common/logger.h"
#include "filemanager/status_file.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kId = 7;
constexpr std::uint64_t kMinSize = 128288;
// The network's stall limit in the tests of stalled answers, so that a stall ends soon.
constexpr long kShortStallSeconds = 2;

FixtureAnswer headOf(long long size) {
  FixtureAnswer a = FixtureAnswer::bytes(size);
  a.method = "HEAD";
  return a;
}

FixtureAnswer getOf(FixtureAnswer a) {
  a.method = "GET";
  return a;
}

// 200 announcing `size` pattern bytes; the connection closes after the first `sent`.
FixtureAnswer cutShort(long long size, long long sent) {
  FixtureAnswer a = FixtureAnswer::bytes(size);
  a.cutAfter = sent;
  return a;
}

// 200 announcing `size` pattern bytes: the headers, then nothing for longer than a short stall
// limit.
FixtureAnswer stalledAfterHeaders(long long size) {
  FixtureAnswer a = FixtureAnswer::bytes(size);
  a.stallAfter = 0;
  a.stallMs = 8000;
  return a;
}

// Takes what is written and throws std::runtime_error on a write that holds `word`.
class ThrowingOnWord : public std::streambuf {
 public:
  explicit ThrowingOnWord(std::string word) : word_(std::move(word)) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    if (std::string(data, static_cast<std::size_t>(n)).find(word_) != std::string::npos) {
      throw std::runtime_error("log full");
    }
    return n;
  }
  int overflow(int c) override { return c == traits_type::eof() ? traits_type::not_eof(c) : c; }

 private:
  std::string word_;
};

// One server for the suite; each test gets a fresh folder, a clean status record and the log
// lines it produced.
class DownloadFileTest : public FixtureServerTest {
 protected:
  void SetUp() override {
    FixtureServerTest::SetUp();
    resetStatus();
  }
  void TearDown() override {
    std::cout.exceptions(std::ios_base::goodbit);
    std::cout.clear();
    if (mlogf.is_open()) mlogf.close();
    resetStatus();
  }

  // Forgets the requests, outcomes, count and log lines of the previous case of a table.
  void nextCase() {
    server().reset();
    results_.clear();
    keep_.clear();
    resetStatus();
    log_.clear();
  }

  void run(const std::string& url, std::uint64_t minSize = kMinSize) {
    downloadFile(kId, minSize, url, target_, &results_, &keep_);
  }

  bool logged(const std::string& message) const {
    const auto lines = log_.messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  long countRequests(const std::string& method) const {
    const auto all = server().requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const FixtureRequest& r) { return r.method == method; });
  }

  // The item failed and left nothing behind: no result but false, no keep, no count, no file.
  void expectFailedWithoutFiles() const {
    EXPECT_EQ((ResultTable{{kId, false}}), results_);
    EXPECT_TRUE(keep_.empty());
    EXPECT_EQ(0, status.filesDownload.load());
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(part_));
  }

  TempDir dir_;
  fs::path target_ = dir_ / "s7.ruvo";
  fs::path part_ = dir_ / "s7.ruvo.part";
  std::string url_ = server().url("/media/s7");
  ResultTable results_;
  KeepList keep_;
  LogCapture log_;
};

TEST_F(DownloadFileTest, KeepsAPresentFileOfTheAnnouncedSizeWithoutAGet) {
  writeFile(target_, "0123456789");
  server().setRoute("/media/s7", FixtureAnswer::text(200, "abcdefghij"));

  run(url_);

  EXPECT_EQ("0123456789", readFile(target_));
  EXPECT_EQ((ResultTable{{kId, true}}), results_);
  EXPECT_EQ((KeepList{target_}), keep_);
  EXPECT_EQ(1, status.filesDownload.load());
  EXPECT_TRUE(logged("Arquivo " + target_.string() + " existente"));
  EXPECT_EQ(1, countRequests("HEAD"));
  EXPECT_EQ(0, countRequests("GET"));
}

TEST_F(DownloadFileTest, ReplacesAStaleFileWithTheDownload) {
  writeFile(target_, "stale");
  server().setRoute("/media/s7", FixtureAnswer::bytes(200000));

  run(url_);

  EXPECT_EQ(fixturePattern(200000), readFile(target_));
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_EQ((ResultTable{{kId, true}}), results_);
  EXPECT_EQ((KeepList{target_}), keep_);
  EXPECT_EQ(1, status.filesDownload.load());
  EXPECT_TRUE(
      logged("Sucesso no download de arquivos, filename: " + target_.string() + " ,url: " + url_));
  EXPECT_EQ(1, countRequests("GET"));
}

// An answer of 200 that brings less than announced, whole, cut short or stalled, is asked for
// again: three GETs one second apart, then the item fails and nothing stays on disk.
TEST_F(DownloadFileTest, RetriesShortAnswersThreeTimesOneSecondApartThenGivesUp) {
  ASSERT_EQ(1000u, downloadRetryPauseMs);
  const ScopedOverride shortStall(httpStallSeconds, kShortStallSeconds);
  const FixtureAnswer cut = cutShort(1000, 300);
  const FixtureAnswer stalled = stalledAfterHeaders(1000);
  const struct {
    const char* name;
    FixtureAnswer get;
  } cases[] = {
      {"complete but short", FixtureAnswer::bytes(500)},
      {"cut mid-body", cut},
      {"stalled after the headers", stalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase();
    server().setRoutes("/media/s7", {headOf(1000), getOf(c.get)});

    run(url_);

    std::vector<long long> gets;
    for (const auto& r : server().requests()) {
      if (r.method == "GET") gets.push_back(r.timeMs);
    }
    ASSERT_EQ(3u, gets.size());
    EXPECT_GE(gets[1] - gets[0], 900);
    EXPECT_GE(gets[2] - gets[1], 900);
    EXPECT_TRUE(logged("Nao foi possivel escrever no disco, filename: " + target_.string() +
                       " ,url: " + url_));
    expectFailedWithoutFiles();
  }
}

// A short answer followed by a whole one is a success, on the attempt that brought it.
TEST_F(DownloadFileTest, SucceedsWhenALaterAttemptBringsTheWholeFile) {
  const ScopedOverride shortStall(httpStallSeconds, kShortStallSeconds);
  const FixtureAnswer cut = cutShort(1000, 300);
  const FixtureAnswer stalled = stalledAfterHeaders(1000);
  const FixtureAnswer whole = FixtureAnswer::bytes(1000);
  const struct {
    const char* name;
    std::vector<FixtureAnswer> gets;
  } cases[] = {
      {"cut twice, then whole", {cut, cut, whole}},
      {"stalled once, then whole", {stalled, whole}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase();
    fs::remove(target_);
    std::vector<FixtureAnswer> answers{headOf(1000)};
    for (const FixtureAnswer& get : c.gets) answers.push_back(getOf(get));
    server().setRoutes("/media/s7", answers);

    run(url_);

    EXPECT_EQ(static_cast<long>(c.gets.size()), countRequests("GET"));
    ASSERT_TRUE(fs::exists(target_));
    EXPECT_TRUE(readFile(target_) == fixturePattern(1000)) << "target differs";
    EXPECT_FALSE(fs::exists(part_));
    EXPECT_EQ((ResultTable{{kId, true}}), results_);
    EXPECT_EQ((KeepList{target_}), keep_);
    EXPECT_EQ(1, status.filesDownload.load());
    EXPECT_TRUE(logged("Sucesso no download de arquivos, filename: " + target_.string() +
                       " ,url: " + url_));
  }
}

// An answer that ends the attempts at once: one GET, a failure, and neither file left.
TEST_F(DownloadFileTest, FailsAtOnceOnAnUnusableGet) {
  FixtureAnswer silent = FixtureAnswer::bytes(1000);
  silent.delayMs = 6000;  // no status line before the stall limit
  const ScopedOverride shortStall(httpStallSeconds, kShortStallSeconds);
  const struct {
    const char* name;
    FixtureAnswer get;
    const char* message;
  } cases[] = {
      {"404", FixtureAnswer::text(404, "missing"), "Link quebrado no download de arquivos"},
      {"longer body", FixtureAnswer::bytes(2000), "Nao foi possivel escrever no disco"},
      {"no answer", silent, "Link quebrado no download de arquivos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase();
    server().setRoutes("/media/s7", {headOf(1000), getOf(c.get)});

    run(url_);

    EXPECT_EQ(1, countRequests("GET"));
    EXPECT_TRUE(
        logged(std::string(c.message) + ", filename: " + target_.string() + " ,url: " + url_));
    expectFailedWithoutFiles();
  }
}

// Without a known size a present file is neither replaced, deleted, kept nor counted, even when
// it is smaller than the minimum size.
TEST_F(DownloadFileTest, LeavesThePresentFileAloneWhenTheSizeIsUnknown) {
  FixtureAnswer noLength = headOf(0);
  noLength.noContentLength = true;
  FixtureAnswer badLength = headOf(0);
  badLength.noContentLength = true;
  badLength.headers = {{"Content-Length", "abc"}};
  FixtureAnswer error = FixtureAnswer::text(500, "error");
  error.method = "HEAD";
  const struct {
    const char* name;
    FixtureAnswer head;
    std::string url;
  } cases[] = {
      {"HEAD 500", error, url_},
      {"no Content-Length", noLength, url_},
      {"Content-Length not a number", badLength, url_},
      {"connection refused", headOf(0), "http://127.0.0.1:1/media/s7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase();
    writeFile(target_, "old file");
    server().setRoutes("/media/s7", {c.head, getOf(FixtureAnswer::bytes(10))});

    run(c.url);

    EXPECT_EQ("old file", readFile(target_));
    EXPECT_EQ((ResultTable{{kId, false}}), results_);
    EXPECT_TRUE(keep_.empty());
    EXPECT_EQ(0, status.filesDownload.load());
    EXPECT_TRUE(logged("Erro de conexao url: " + c.url));
    EXPECT_EQ(0, countRequests("GET"));
  }
}

// A size of 0 is a known size: an empty file is the file, anything else is stale, and a
// leftover temporary file from an earlier run is never taken for a download.
TEST_F(DownloadFileTest, TreatsAnnouncedSizeZeroAsKnown) {
  server().setRoute("/media/s7", FixtureAnswer::bytes(0));

  writeFile(target_, "");
  run(url_);
  EXPECT_EQ((ResultTable{{kId, true}}), results_);
  EXPECT_TRUE(logged("Arquivo " + target_.string() + " existente"));

  results_.clear();
  keep_.clear();
  resetStatus();
  writeFile(target_, "stale");
  writeFile(part_, "leftover of an interrupted run");
  run(url_);
  EXPECT_TRUE(logged("Link quebrado no download de arquivos, filename: " + target_.string() +
                     " ,url: " + url_));
  expectFailedWithoutFiles();
  EXPECT_EQ(0, countRequests("GET"));
}

TEST_F(DownloadFileTest, RemovesALeftoverTemporaryFileBeforeDownloading) {
  writeFile(part_, std::string(5000, 'x'));
  server().setRoute("/media/s7", FixtureAnswer::bytes(3000));

  run(url_);

  EXPECT_EQ(fixturePattern(3000), readFile(target_));
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_EQ((ResultTable{{kId, true}}), results_);
}

// A failure in the success step, once the file is in place (here the log line of the success
// cannot be written), takes the outer path: the file stays on disk and the item is failed.
TEST_F(DownloadFileTest, KeepsTheInstalledFileWhenTheSuccessStepFails) {
  ASSERT_FALSE(mlogf.is_open());
  mlogf.open(dir_ / "log", std::ios::out | std::ios::app);
  ThrowingOnWord throwing("Sucesso no download de arquivos");
  std::cout.rdbuf(&throwing);
  std::cout.exceptions(std::ios_base::badbit);
  server().setRoute("/media/s7", FixtureAnswer::bytes(3000));

  run(url_);

  // The console went bad at the failed line; the log file shows what followed.
  mlogf.close();
  ASSERT_TRUE(fs::exists(target_));
  EXPECT_TRUE(readFile(target_) == fixturePattern(3000)) << "target differs";
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_EQ((ResultTable{{kId, false}}), results_);
  EXPECT_TRUE(keep_.empty());
  EXPECT_EQ(0, status.filesDownload.load());
  const std::string log = readFile(dir_ / "log");
  EXPECT_NE(
      std::string::npos,
      log.find(" - Erro no download de arquivo, filename: " + target_.string() + ": log full\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("Erro no download/escrita de arquivo")) << log;
}

TEST_F(DownloadFileTest, FailsAnEmptyUrlWithoutARequest) {
  run("");

  EXPECT_TRUE(logged("Url vazia ou invalida, filename: " + target_.string()));
  expectFailedWithoutFiles();
  EXPECT_TRUE(server().requests().empty());
}

// A file-system error in the size stage is logged as a connection error and not thrown.
TEST_F(DownloadFileTest, SurvivesAFileSystemErrorOnTheTarget) {
  writeFile(target_ / "inside", "x");  // the target is a folder: its size cannot be read
  server().setRoute("/media/s7", FixtureAnswer::bytes(10));

  run(url_);

  EXPECT_EQ((ResultTable{{kId, false}}), results_);
  EXPECT_TRUE(logged("Erro de conexao url: " + url_));
  EXPECT_TRUE(fs::exists(target_ / "inside"));
  EXPECT_EQ(0, countRequests("GET"));
}

}  // namespace
