// Network faults against the file manager, one row per fault (tests/support/fault_matrix.h): the
// snapshot link, the snapshot document, a song's HEAD and GET, and the versions file and package
// of its refresh of the updater. Each row checks the result code, the files on disk, the log
// lines, the exit code and the run's time. A media file's GET that brings less than announced
// after a 200 is tried three times, one second apart.
//
// Combinations left out: a HEAD answer has no body, so it is not reset, cut, lengthened or
// stalled mid-body; a media file's GET and HEAD go to the same host, so a refused connection
// fails the HEAD first (its own rows); the two size mismatches between HEAD and GET, and a GET
// cut twice before a whole answer, apply to media files only.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "tests/support/content_set.h"
#include "tests/support/fault_matrix.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const Row kRows[] = {
    {Target::Link, Fault::NoAnswer, Outcome::LinkNotObtained},
    {Target::Link, Fault::Refused, Outcome::LinkNotObtained},
    {Target::Link, Fault::Reset, Outcome::LinkNotObtained},
    {Target::Link, Fault::NotFound, Outcome::LinkNotObtained},
    {Target::Link, Fault::ServerError, Outcome::LinkNotObtained},
    {Target::Link, Fault::ShortBody, Outcome::LinkNotObtained},
    {Target::Link, Fault::LongBody, Outcome::LinkUnreadable},
    {Target::Link, Fault::Stall, Outcome::LinkNotObtained},
    {Target::Link, Fault::RedirectLoop, Outcome::LinkNotObtained},
    {Target::Link, Fault::FileRedirect, Outcome::LinkNotObtained},
    {Target::Link, Fault::FtpRedirect, Outcome::LinkNotObtained},

    {Target::Document, Fault::NoAnswer, Outcome::DocumentNotObtained},
    {Target::Document, Fault::Refused, Outcome::DocumentNotObtained},
    {Target::Document, Fault::Reset, Outcome::DocumentNotObtained},
    {Target::Document, Fault::NotFound, Outcome::DocumentNotObtained},
    {Target::Document, Fault::ServerError, Outcome::DocumentNotObtained},
    {Target::Document, Fault::ShortBody, Outcome::DocumentNotObtained},
    {Target::Document, Fault::LongBody, Outcome::DocumentUnreadable},
    {Target::Document, Fault::Stall, Outcome::DocumentNotObtained},
    {Target::Document, Fault::RedirectLoop, Outcome::DocumentNotObtained},
    {Target::Document, Fault::FileRedirect, Outcome::DocumentNotObtained},
    {Target::Document, Fault::FtpRedirect, Outcome::DocumentNotObtained},

    {Target::MediaHead, Fault::NoAnswer, Outcome::MediaNoSize},
    {Target::MediaHead, Fault::Refused, Outcome::MediaNoSize},
    {Target::MediaHead, Fault::NotFound, Outcome::MediaNoSize},
    {Target::MediaHead, Fault::ServerError, Outcome::MediaNoSize},
    {Target::MediaHead, Fault::RedirectLoop, Outcome::MediaNoSize},
    {Target::MediaHead, Fault::FileRedirect, Outcome::MediaNoSize},
    {Target::MediaHead, Fault::FtpRedirect, Outcome::MediaNoSize},

    {Target::MediaGet, Fault::NoAnswer, Outcome::MediaBrokenLink},
    {Target::MediaGet, Fault::Reset, Outcome::MediaWrongSize},
    {Target::MediaGet, Fault::NotFound, Outcome::MediaBrokenLink},
    {Target::MediaGet, Fault::ServerError, Outcome::MediaBrokenLink},
    {Target::MediaGet, Fault::ShortBody, Outcome::MediaWrongSize},
    {Target::MediaGet, Fault::LongBody, Outcome::MediaExact},
    {Target::MediaGet, Fault::Stall, Outcome::MediaWrongSize},
    {Target::MediaGet, Fault::RedirectLoop, Outcome::MediaBrokenLink},
    {Target::MediaGet, Fault::FileRedirect, Outcome::MediaBrokenLink},
    {Target::MediaGet, Fault::FtpRedirect, Outcome::MediaBrokenLink},
    {Target::MediaGet, Fault::ShorterThanHead, Outcome::MediaWrongSize},
    {Target::MediaGet, Fault::LongerThanHead, Outcome::MediaWrongSize},
    {Target::MediaGet, Fault::CutTwice, Outcome::MediaExact},

    {Target::RefreshVersions, Fault::NoAnswer, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::Refused, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::Reset, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::NotFound, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::ServerError, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::ShortBody, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::LongBody, Outcome::VersionsUnreadable},
    {Target::RefreshVersions, Fault::Stall, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::RedirectLoop, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::FileRedirect, Outcome::VersionsNotObtained},
    {Target::RefreshVersions, Fault::FtpRedirect, Outcome::VersionsNotObtained},

    {Target::RefreshPackage, Fault::NoAnswer, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::Reset, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::NotFound, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::ServerError, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::ShortBody, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::LongBody, Outcome::PackageUnreadable},
    {Target::RefreshPackage, Fault::Stall, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::RedirectLoop, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::FileRedirect, Outcome::PackageNotObtained},
    {Target::RefreshPackage, Fault::FtpRedirect, Outcome::PackageNotObtained},
};

const char* const kToken = "tok-5f2c9a7e1b3d";
const char* const kLinkPath = "/api/player/snapshot_link_token_unique_instance.json";
const char* const kDocumentPath = "/bucket/snapshots/s1.json";
const char* const kRefreshPackagePath = "/bucket/tundrix/new01/updateq9_x64.zip";

// The refresh of the file manager: due for 2.71.07_x64, or not.
const char* const kRefreshDue = R"({"version_q9": "2.72.01", "upgrade_q9": ["2.71.07"]})";
const char* const kRefreshNotDue = R"({"version_q9": "2.72.01", "upgrade_q9": ["2.60"]})";

// Every regular file under `folder`, as a path relative to it, but the file manager's lock file
// that every run leaves there.
std::set<std::string> filesUnder(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).generic_string());
  }
  out.erase("SorvoPlayerFileManager.files.lock");
  return out;
}

// How a file-manager run of `outcome` ends: its result code and, for a run-ending failure, the
// message recorded with it.
struct Ending {
  int result;
  std::string message;
};

Ending endingOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::LinkNotObtained:
      return {5, "Erro ao tentar o download da url do snapshot"};
    case Outcome::LinkUnreadable:
      return {6, "Erro ao ler o conteudo da url do snapshot"};
    case Outcome::DocumentNotObtained:
      return {7, "Erro no download no snapshot.json"};
    case Outcome::DocumentUnreadable:
      return {8, "Erro interpretando o conteudo de snapshot.json"};
    case Outcome::MediaNoSize:
    case Outcome::MediaBrokenLink:
    case Outcome::MediaWrongSize:
      return {9, ""};
    default:
      return {10, ""};
  }
}

// The file manager: a shop of one spot, two songs, one album and a brand image; the first song
// is the media target.

class FileManagerFaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  fs::path files() const { return player_ / "files"; }
  fs::path songFile() const { return files() / (std::to_string(song().id) + ".ruvo"); }
  const SampleMedia& song() const { return content_.songs[0]; }
  std::string songPath() const { return "/" + song().sitePath; }

  std::string configText() const {
    return "{\n  \"version\": \"5.0.1\",\n  \"token\": \"" + std::string(kToken) +
           "\",\n  \"producer_url\": \"" + producerUrl_ + "\",\n  \"s3_url\": \"" + s3Url_ +
           "\",\n  \"files_path\": \"\",\n  \"language\": \"pt\",\n  \"version_fm\": "
           "\"2.71.07_x64\",\n  \"version_q9\": \"2.71.07_x64\"\n}\n";
  }

  std::string linkAnswer(const std::string& documentUrl) const {
    return "{\"url\": \"" + documentUrl + "\"}\n";
  }

  // Publishes the shop on the fixture, then breaks the row's target.
  void SetUp() override {
    const Row row = GetParam();
    FixtureServer& fixture = servers_.fixture;
    content_ = makeContentSet(1, 2, 1, 11);
    for (auto* list : {&content_.spots, &content_.songs, &content_.albums}) {
      for (SampleMedia& m : *list) m.url = fixture.url("/" + m.sitePath);
    }
    content_.brand->url = fixture.url("/" + content_.brand->sitePath);
    for (const auto& [path, media] : expectedMediaFiles(content_, files())) {
      fixture.setRoute("/" + media->sitePath, FixtureAnswer::text(200, media->bytes));
    }
    producerUrl_ = fixture.url("/api/");
    s3Url_ = fixture.url("/bucket/");
    documentUrl_ = fixture.url(kDocumentPath);
    document_ = snapshotDocument(content_);
    const std::string package = zipOf({{"updateq9", "new updater"}});
    fixture.setRoute(kVersionsPath, FixtureAnswer::text(200, kRefreshNotDue));
    fixture.setRoute(kRefreshPackagePath, FixtureAnswer::text(200, package));

    // A previous synchronisation left its snapshot.json; the media HEAD rows also find the song
    // on disk, in an older version of another size.
    writeFile(files() / "snapshot.json", kPreviousSnapshot);
    if (row.target == Target::MediaHead) writeFile(songFile(), kOldSong);

    const Fault f = row.fault;
    switch (row.target) {
      case Target::Link: {
        const std::string good = linkAnswer(documentUrl_);
        servers_.prepareHost(f, good);
        producerUrl_ = servers_.hostFor(f, "/api/");
        faultyPath_ = kLinkPath;
        faultyUrl_ = producerUrl_ + "player/snapshot_link_token_unique_instance.json";
        setFaultyRoutes(servers_.faultyAnswers(f, kLinkPath, "", good, good));
        break;
      }
      case Target::Document: {
        servers_.prepareHost(f, document_);
        documentUrl_ = servers_.hostFor(f, "/bucket/") + "snapshots/s1.json";
        faultyPath_ = kDocumentPath;
        faultyUrl_ = documentUrl_;
        setFaultyRoutes(servers_.faultyAnswers(f, kDocumentPath, "", document_, document_));
        break;
      }
      case Target::MediaHead:
      case Target::MediaGet: {
        const bool head = row.target == Target::MediaHead;
        servers_.prepareHost(f, song().bytes);
        faultyPath_ = songPath();
        faultyUrl_ = servers_.hostFor(f, "/bucket/") + song().sitePath.substr(7);
        content_.songs[0].url = faultyUrl_;
        document_ = snapshotDocument(content_);
        auto answers = servers_.faultyAnswers(f, faultyPath_, head ? "HEAD" : "GET", song().bytes,
                                              song().bytes);
        if (!answers.empty()) {
          FixtureAnswer sound = FixtureAnswer::text(200, song().bytes);
          sound.method = head ? "GET" : "HEAD";
          answers.push_back(sound);
        }
        if (f == Fault::LongBody) {  // the announced size is the song's; junk follows it
          answers[0] = FixtureAnswer::text(200, song().bytes + std::string(1000, 'x'));
          answers[0].contentLength = static_cast<long long>(song().bytes.size());
          answers[0].method = "GET";
        }
        setFaultyRoutes(answers);
        break;
      }
      case Target::RefreshVersions: {
        servers_.prepareHost(f, kRefreshDue);
        s3Url_ = servers_.hostFor(f, "/bucket/");
        faultyPath_ = kVersionsPath;
        faultyUrl_ = s3Url_ + "tundrix/new01/tundrix_versions.json";
        // A due versions file: one taken by mistake would install the package.
        setFaultyRoutes(servers_.faultyAnswers(f, kVersionsPath, "", kRefreshDue, kRefreshDue));
        break;
      }
      case Target::RefreshPackage: {
        fixture.setRoute(kVersionsPath, FixtureAnswer::text(200, kRefreshDue));
        servers_.prepareHost(f, package, {{kVersionsPath, kRefreshDue}});
        s3Url_ = servers_.hostFor(f, "/bucket/");
        faultyPath_ = kRefreshPackagePath;
        faultyUrl_ = s3Url_ + "tundrix/new01/updateq9_x64.zip";
        setFaultyRoutes(servers_.faultyAnswers(f, kRefreshPackagePath, "", package, package));
        break;
      }
      default:
        FAIL() << "not a file manager row";
    }
    if (faultyPath_ != kLinkPath) {
      fixture.setRoute(kLinkPath, FixtureAnswer::text(200, linkAnswer(documentUrl_)));
    }
    if (faultyPath_ != kDocumentPath) {
      fixture.setRoute(kDocumentPath, FixtureAnswer::text(200, document_));
    }
    writeFile(player_ / "config.json", configText());
  }

  void setFaultyRoutes(const std::vector<FixtureAnswer>& answers) {
    if (!answers.empty()) servers_.fixture.setRoutes(faultyPath_, answers);
  }

  static constexpr const char* kPreviousSnapshot = "{\"snapshot\": {\"timestamp\": \"old\"}}\n";
  static constexpr const char* kOldSong = "an older song, of another size";

  FaultyServers servers_;
  TempDir player_;
  TempDir temp_;
  ContentSet content_;
  std::string producerUrl_, s3Url_, documentUrl_, document_;
  std::string faultyPath_;  // the path of the faulty request
  std::string faultyUrl_;   // its URL as the program names it
};

TEST_P(FileManagerFaultMatrix, Run) {
  const Row row = GetParam();
  const std::string configBefore = readFile(player_ / "config.json");
  const ProgramRun run = runProgramIn("SorvoPlayerFileManager", player_.path(), temp_.path(),
                                      "SorvoPlayerFileManager.tmp", row);

  // The result code and the exit code.
  const Ending ending = endingOf(row.outcome);
  const int result = ending.result;
  Json::Value status;
  std::istringstream(readFile(files() / "snapshot_state.json")) >> status;
  EXPECT_EQ(result, status["result"].asInt()) << run.log;
  const bool ended = result < 9;
  if (ended) {
    EXPECT_NE(0, run.result.exitCode);
    EXPECT_EQ("sincronizing", status["state"].asString());
    EXPECT_TRUE(
        logHasInOrder(run.log, {"res: " + std::to_string(result) + " , " + ending.message}));
  } else {
    EXPECT_EQ(0, run.result.exitCode) << run.result.output;
    EXPECT_EQ("sincronized", status["state"].asString());
    // A failed song is neither counted as downloaded nor as present.
    const int failed = result == 9 ? 1 : 0;
    EXPECT_EQ(2, status["songsTotal"].asInt());
    EXPECT_EQ(2 - failed, status["songsDownload"].asInt());
    EXPECT_EQ(1 + 2 + 1 + 3, status["filesTotal"].asInt());
    EXPECT_EQ(status["filesTotal"].asInt() - failed, status["filesDownload"].asInt());
    EXPECT_TRUE(logHasInOrder(run.log, {result == 10 ? "Download completo sem erros de download "
                                                     : "Download completo com alguns erros de "
                                                       "download "}));
  }

  // The files folder: the previous snapshot.json kept unless a new document came in; every
  // media file complete or absent, and no temporary file left.
  std::set<std::string> wantFiles{"snapshot.json", "snapshot_state.json"};
  if (result <= 7) {
    EXPECT_EQ(kPreviousSnapshot, readFile(files() / "snapshot.json"));
  } else if (result == 8) {
    // The announced half of the document, stored as received.
    EXPECT_EQ(withCrLf(document_.substr(0, document_.size() / 2)),
              readFile(files() / "snapshot.json"));
  } else {
    EXPECT_EQ(withCrLf(document_), readFile(files() / "snapshot.json"));
    for (const auto& [path, media] : expectedMediaFiles(content_, files())) {
      if (path == songFile()) continue;
      wantFiles.insert(fs::relative(path, files()).generic_string());
      ASSERT_TRUE(fs::exists(path)) << path;
      EXPECT_TRUE(readFile(path) == media->bytes) << path;
    }
  }
  const std::string songName = songFile().filename().string();
  if (row.target == Target::MediaHead) {
    // Whatever the run's end, a file whose size could not be learnt stays as it was.
    wantFiles.insert(songName);
    EXPECT_EQ(kOldSong, readFile(songFile()));
  } else if (row.outcome == Outcome::MediaExact || (!ended && row.target != Target::MediaGet)) {
    wantFiles.insert(songName);
    EXPECT_TRUE(readFile(songFile()) == song().bytes);
  }
  EXPECT_EQ(wantFiles, filesUnder(files())) << run.log;

  // Nothing of the updater installed or stamped, nothing left in the temporary folder.
  EXPECT_EQ(configBefore, readFile(player_ / "config.json"));
  EXPECT_EQ((std::set<std::string>{"SorvoPlayerFileManager.lock", "SorvoPlayerFileManager.log",
                                   "SorvoPlayerFileManager.tmp", "config.json", "files"}),
            namesIn(player_.path()));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  // The log lines of the failure, and the requests that reached the faulty endpoint.
  const std::string target = songFile().string();
  const std::string where = target + " ,url: " + faultyUrl_;
  const std::string songId = std::to_string(song().id);
  const std::vector<FixtureRequest> requests = servers_.fixture.requests();
  const Fault f = row.fault;
  switch (row.outcome) {
    case Outcome::LinkNotObtained:
    case Outcome::LinkUnreadable:
      EXPECT_TRUE(logHasInOrder(run.log, {"Obtendo url do snapshot"}));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      EXPECT_EQ(0, requestsTo(requests, "GET", kDocumentPath));
      break;
    case Outcome::DocumentNotObtained:
    case Outcome::DocumentUnreadable:
      EXPECT_TRUE(logHasInOrder(run.log, {"Download da url de snapshot ok",
                                          "Fazendo o download de snapshot.json , " + faultyUrl_}));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      EXPECT_EQ(0, requestsTo(requests, "HEAD", songPath()));
      break;
    case Outcome::MediaNoSize:
      EXPECT_TRUE(logHasInOrder(run.log, {"Erro de conexao url: " + faultyUrl_,
                                          "Erro no download de songs, id : " + songId}));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "HEAD", faultyPath_));
      EXPECT_EQ(0, servers_.requestsFor(f, "GET", faultyPath_));
      break;
    case Outcome::MediaBrokenLink:
    case Outcome::MediaWrongSize:
      EXPECT_TRUE(logHasInOrder(run.log, {(row.outcome == Outcome::MediaBrokenLink
                                               ? "Link quebrado no download de arquivos, filename: "
                                               : "Nao foi possivel escrever no disco, filename: ") +
                                              where,
                                          "Erro no download de songs, id : " + songId}));
      EXPECT_EQ(1, servers_.requestsFor(f, "HEAD", faultyPath_));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      break;
    case Outcome::MediaExact:
      EXPECT_TRUE(logHasInOrder(run.log, {"Sucesso no download de arquivos, filename: " + where}));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      break;
    case Outcome::VersionsNotObtained:
    case Outcome::VersionsUnreadable:
      expectVersionsOrPackageOutcome(row, run.log, servers_, faultyPath_, faultyUrl_, "", "");
      EXPECT_EQ(0, requestsTo(requests, "GET", kRefreshPackagePath));
      break;
    case Outcome::PackageNotObtained:
    case Outcome::PackageUnreadable:
      expectVersionsOrPackageOutcome(row, run.log, servers_, faultyPath_, faultyUrl_,
                                     "Versao updateq9 Mais Recente Encontrada, 2.72.01", "");
      break;
  }
  if (isRetried(row)) {
    // Each further attempt follows a pause of one second.
    const std::vector<long long> gets = servers_.arrivalsFor(f, "GET", faultyPath_);
    for (std::size_t i = 1; i < gets.size(); ++i) {
      EXPECT_GE(gets[i] - gets[i - 1], 900) << "attempt " << i + 1;
    }
  }
  servers_.expectNoFtpConnection(f);
  // A refresh failure never stops the synchronisation; the media are fetched after it.
  if (row.target == Target::RefreshVersions || row.target == Target::RefreshPackage) {
    EXPECT_EQ(1, requestsTo(requests, "GET", songPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FileManagerFaultMatrix, ::testing::ValuesIn(kRows), rowName);

}  // namespace
