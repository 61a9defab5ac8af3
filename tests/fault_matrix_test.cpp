// Network faults against both programs, one table: each row breaks one request of a run in one
// way (no answer, refused, reset, an error status, a body shorter or longer than announced, a
// stall, a redirect loop, a redirect to file:// or ftp://) and checks the run's outcome: the result
// code, the files on disk, the log lines, the exit code, and that the run ends within the
// network limits (connect 30 s, under 1 byte/s for 60 s, 10 redirects). A media file's GET that
// brings less than announced after a 200 is tried three times, one second apart.
//
// Combinations left out: a HEAD answer has no body, so it is not reset, cut, lengthened or
// stalled mid-body; a media file's GET and HEAD go to the same host, as do a package and the
// versions file, so a refused connection fails the HEAD or the versions file first (their own
// rows); the two size mismatches between HEAD and GET, and a GET cut twice before a whole
// answer, apply to media files only.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/broken_endpoints.h"
#include "tests/support/content_set.h"
#include "tests/support/fixture_server.h"
#include "common/text_conversion.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

enum class Target {
  Link,             // the snapshot link from the web API
  Document,         // the snapshot document
  MediaHead,        // a song's HEAD
  MediaGet,         // a song's GET
  RefreshVersions,  // the versions file, in the file manager's updater refresh
  RefreshPackage,   // the updater's package, in the file manager's updater refresh
  UpdaterVersions,  // the versions file, in the updater
  UpdaterPackage,   // the file manager's package, in the updater
};

enum class Fault {
  NoAnswer,         // connection accepted, nothing sent
  Refused,          // a closed port
  Reset,            // the connection reset in the middle of the body
  NotFound,         // 404
  ServerError,      // 500
  ShortBody,        // the connection closed after half the announced body
  LongBody,         // more bytes than the Content-Length announces
  Stall,            // headers and half the body, then nothing
  RedirectLoop,     // a redirect to itself
  FileRedirect,     // a redirect to a file:// URL holding a usable body
  FtpRedirect,      // a redirect to an ftp:// URL on a port that counts connections
  ShorterThanHead,  // a complete GET answer with half the size the HEAD announced
  LongerThanHead,   // a complete GET answer larger than the HEAD announced
  CutTwice,         // the connection closed after half the body twice, then the whole body
};

enum class Outcome {
  LinkNotObtained,      // result 5
  LinkUnreadable,       // result 6
  DocumentNotObtained,  // result 7, the previous snapshot.json kept
  DocumentUnreadable,   // result 8
  MediaNoSize,          // result 9: "Erro de conexao url: ", the local file untouched, no GET
  MediaBrokenLink,      // result 9: "Link quebrado no download de arquivos"
  MediaWrongSize,       // result 9: "Nao foi possivel escrever no disco"
  MediaExact,           // result 10: the announced bytes stored (a longer body's rest ignored)
  VersionsNotObtained,  // "Erro conectando a "; the run goes on
  VersionsUnreadable,   // "Erro lendo tundrix_versions.json"; the run goes on
  PackageNotObtained,   // "Erro no download de arquivos, url: "; nothing installed
  PackageUnreadable,    // "Erro abrindo pacote "; nothing installed
};

struct Row {
  Target target;
  Fault fault;
  Outcome outcome;
};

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

    {Target::UpdaterVersions, Fault::NoAnswer, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::Refused, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::Reset, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::NotFound, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::ServerError, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::ShortBody, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::LongBody, Outcome::VersionsUnreadable},
    {Target::UpdaterVersions, Fault::Stall, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::RedirectLoop, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::FileRedirect, Outcome::VersionsNotObtained},
    {Target::UpdaterVersions, Fault::FtpRedirect, Outcome::VersionsNotObtained},

    {Target::UpdaterPackage, Fault::NoAnswer, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::Reset, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::NotFound, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::ServerError, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::ShortBody, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::LongBody, Outcome::PackageUnreadable},
    {Target::UpdaterPackage, Fault::Stall, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::RedirectLoop, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::FileRedirect, Outcome::PackageNotObtained},
    {Target::UpdaterPackage, Fault::FtpRedirect, Outcome::PackageNotObtained},
};

const char* targetName(Target t) {
  switch (t) {
    case Target::Link:
      return "Link";
    case Target::Document:
      return "Document";
    case Target::MediaHead:
      return "MediaHead";
    case Target::MediaGet:
      return "MediaGet";
    case Target::RefreshVersions:
      return "RefreshVersions";
    case Target::RefreshPackage:
      return "RefreshPackage";
    case Target::UpdaterVersions:
      return "UpdaterVersions";
    case Target::UpdaterPackage:
      return "UpdaterPackage";
  }
  return "?";
}

const char* faultName(Fault f) {
  switch (f) {
    case Fault::NoAnswer:
      return "NoAnswer";
    case Fault::Refused:
      return "Refused";
    case Fault::Reset:
      return "Reset";
    case Fault::NotFound:
      return "NotFound";
    case Fault::ServerError:
      return "ServerError";
    case Fault::ShortBody:
      return "ShortBody";
    case Fault::LongBody:
      return "LongBody";
    case Fault::Stall:
      return "Stall";
    case Fault::RedirectLoop:
      return "RedirectLoop";
    case Fault::FileRedirect:
      return "FileRedirect";
    case Fault::FtpRedirect:
      return "FtpRedirect";
    case Fault::ShorterThanHead:
      return "ShorterThanHead";
    case Fault::LongerThanHead:
      return "LongerThanHead";
    case Fault::CutTwice:
      return "CutTwice";
  }
  return "?";
}

// Shows a row as "<target> <fault>" in failure messages.
void PrintTo(const Row& row, std::ostream* out) {
  *out << targetName(row.target) << " " << faultName(row.fault);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(targetName(info.param.target)) + "_" + faultName(info.param.fault);
}

bool isUpdaterRow(const Row& row) {
  return row.target == Target::UpdaterVersions || row.target == Target::UpdaterPackage;
}

std::vector<Row> rowsOf(bool updater) {
  std::vector<Row> rows;
  for (const Row& row : kRows) {
    if (isUpdaterRow(row) == updater) rows.push_back(row);
  }
  return rows;
}

// The faulty server holds an answer back this long: past the programs' 60 s stall limit, yet
// bounded, so that nothing waits on it for long.
constexpr int kServerStallMs = 90000;
// How long a run may take: a bound for runs without a stall, well below the 60 s stall limit;
// the stall limit plus a margin for a run that waits out one stall; and for each further stall
// (a media GET is tried three times) the limit, the seconds the transport takes to notice it
// (several seconds after half a body), the 1 s pause and a margin.
constexpr auto kFastRunBound = std::chrono::seconds(45);
constexpr auto kSlowRunBound = std::chrono::seconds(100);
constexpr auto kFurtherStall = std::chrono::seconds(75);
// A run is stopped this long after its bound, so that a hung run still ends well within the
// test's own time limit (300 s).
constexpr auto kRunTimeoutMargin = std::chrono::seconds(20);
// A redirect loop is followed to the programs' limit: the first request and ten redirects.
constexpr int kRedirectLoopRequests = 11;
// The attempts at a media file whose GET brings less than announced after a 200.
constexpr int kMediaAttempts = 3;

// True when `row`'s faulty GET of a media file answers 200 and brings less than announced, so
// that the download asks for it again.
bool isRetried(const Row& row) {
  const Fault f = row.fault;
  return row.target == Target::MediaGet &&
         (f == Fault::Reset || f == Fault::ShortBody || f == Fault::Stall ||
          f == Fault::ShorterThanHead || f == Fault::CutTwice);
}

// The times a run of `row` waits out the programs' stall limit.
int stallsOf(const Row& row) {
  if (row.fault == Fault::Stall) return isRetried(row) ? kMediaAttempts : 1;
  return row.fault == Fault::NoAnswer ? 1 : 0;
}

std::chrono::seconds runBound(const Row& row) {
  const int stalls = stallsOf(row);
  return stalls == 0 ? kFastRunBound : kSlowRunBound + (stalls - 1) * kFurtherStall;
}

const char* const kToken = "tok-5f2c9a7e1b3d";
const char* const kLinkPath = "/api/player/snapshot_link_token_unique_instance.json";
const char* const kDocumentPath = "/bucket/snapshots/s1.json";
const char* const kVersionsPath = "/bucket/tundrix/new01/tundrix_versions.json";
const char* const kRefreshPackagePath = "/bucket/tundrix/new01/updateq9_x64.zip";
const char* const kUpdaterPackagePath = "/bucket/tundrix/new01/SorvoPlayerFileManager_x64.zip";

// The refresh of the file manager: due for 2.71.07_x64, or not.
const char* const kRefreshDue = R"({"version_q9": "2.72.01", "upgrade_q9": ["2.71.07"]})";
const char* const kRefreshNotDue = R"({"version_q9": "2.72.01", "upgrade_q9": ["2.60"]})";
// The updater's decision: a file-manager update, no player update.
const char* const kUpdaterDue =
    R"({"version": "2.72", "upgrade": ["2.70"], "version_fm": "2.72.01", "upgrade_fm": ["2.71.07"]})";

long countOf(const std::string& log, const std::string& message) {
  const std::vector<std::string> lines = logMessages(log);
  return std::count(lines.begin(), lines.end(), message);
}

// Messages that start with `prefix`.
std::vector<std::string> startingWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : logMessages(log)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Every regular file under `folder`, as a path relative to it.
std::set<std::string> filesUnder(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return out;
}

// The names directly in `folder`.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// A zip made by the zip tool, holding `items` (name, content) in order.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& items) {
  TempDir build;
  std::vector<std::string> argv{"/usr/bin/zip", "-q", "-X", (build / "p.zip").string()};
  for (const auto& [name, bytes] : items) {
    writeFile(build / "in" / name, bytes);
    argv.push_back(name);
  }
  RunOptions options;
  options.cwd = build / "in";
  const RunResult made = runProgram(argv, options);
  if (made.exitCode != 0) throw std::runtime_error("zip failed: " + made.output);
  return readFile(build / "p.zip");
}

int requestsTo(const std::vector<FixtureRequest>& requests, const std::string& method,
               const std::string& path) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.method == method && r.path == path;
  }));
}

// Runs `program` in `cwd` with TMPDIR `temp` and reads its log `logName`; checks the wall time
// against the bound of `row` and that no sanitizer reported anything.
ProgramRun runProgramIn(const std::string& program, const fs::path& cwd, const fs::path& temp,
                        const std::string& logName, const Row& row) {
  const auto bound = runBound(row);
  RunOptions options;
  options.cwd = cwd;
  options.timeout =
      std::max<std::chrono::seconds>(std::chrono::seconds(150), bound + kRunTimeoutMargin);
  options.env = {{"TMPDIR", temp.string()}};
  ProgramRun run = runWithLog(builtProgram(program), {}, options, logName, LogFile::Optional);
  EXPECT_FALSE(run.result.timedOut) << run.result.output;
  EXPECT_LT(run.took, bound) << "the run took " << std::chrono::duration<double>(run.took).count()
                             << " s";
  EXPECT_EQ("", sanitizerReport(run.result.output));  // a sanitizer report fails the program
  return run;
}

// The faulty endpoint of one row: the fixture server's routes, or a host of its own.
struct FaultyServers {
  FixtureServer fixture;
  std::unique_ptr<ClosedPort> closed;
  std::unique_ptr<ResetServer> reset;
  std::unique_ptr<SilentPort> ftp;  // where an ftp:// redirect points
  TempDir local;                    // files that file:// redirects point to

  // Base URL (ending in "/") of the host that serves `prefix` ("/api/" or "/bucket/") for a row
  // whose fault needs a host of its own.
  std::string hostFor(Fault fault, const std::string& prefix) const {
    if (fault == Fault::Refused) return closed->url(prefix);
    if (fault == Fault::Reset) return reset->url(prefix);
    return fixture.url(prefix);
  }

  // Prepares the host of its own that `fault` needs; the reset server announces `body`'s size
  // and serves the paths of `whole` complete.
  void prepareHost(Fault fault, const std::string& body,
                   std::map<std::string, std::string> whole = {}) {
    if (fault == Fault::Refused) closed = std::make_unique<ClosedPort>();
    if (fault == Fault::FtpRedirect) ftp = std::make_unique<SilentPort>();
    if (fault == Fault::Reset) {
      const auto size = static_cast<long long>(body.size());
      reset = std::make_unique<ResetServer>(size, size / 2, std::move(whole));
    }
  }

  // The fixture's answers to `method` ("" for every method) on `path` that make `fault`, where
  // `good` is the body a sound answer would carry and `usable` what a file:// redirect points
  // to. A refused or reset fault lives on a host of its own: no answers then.
  std::vector<FixtureAnswer> faultyAnswers(Fault fault, const std::string& path,
                                           const std::string& method, const std::string& good,
                                           const std::string& usable) {
    const auto size = static_cast<long long>(good.size());
    FixtureAnswer a = FixtureAnswer::text(200, good);
    switch (fault) {
      case Fault::NoAnswer:
        a.delayMs = kServerStallMs;
        break;
      case Fault::Refused:
      case Fault::Reset:
        return {};
      case Fault::NotFound:
        a = FixtureAnswer::text(404, "not found");
        break;
      case Fault::ServerError:
        a = FixtureAnswer::text(500, "erro interno");
        break;
      case Fault::ShortBody:
        a.cutAfter = size / 2;
        break;
      case Fault::LongBody:
        a.contentLength = size / 2;
        break;
      case Fault::Stall:
        a.stallAfter = size / 2;
        a.stallMs = kServerStallMs;
        break;
      case Fault::RedirectLoop:
        a = FixtureAnswer::redirect(fixture.url(path));
        break;
      case Fault::FileRedirect:
        writeFile(local / "usable", usable);
        a = FixtureAnswer::redirect("file://" + (local / "usable").string());
        break;
      case Fault::FtpRedirect:
        a = FixtureAnswer::redirect("ftp://127.0.0.1:" + std::to_string(ftp->port()) + "/usable");
        break;
      case Fault::ShorterThanHead:
        a = FixtureAnswer::text(200, good.substr(0, good.size() / 2));
        break;
      case Fault::LongerThanHead:
        a = FixtureAnswer::text(200, good + std::string(1000, 'x'));
        break;
      case Fault::CutTwice: {
        a.method = method;
        FixtureAnswer cut = a;
        cut.cutAfter = size / 2;
        return {cut, cut, a};
      }
    }
    a.method = method;
    return {a};
  }

  // Fails the test when the program followed an ftp:// redirect.
  void expectNoFtpConnection(Fault fault) {
    if (fault == Fault::FtpRedirect) {
      EXPECT_EQ(0, ftp->connections()) << "the ftp:// redirect was followed";
    }
  }

  // Arrival times in ms of the requests of `method` for `path` at the faulty endpoint of
  // `fault`, a host of its own aside from a reset.
  std::vector<long long> arrivalsFor(Fault fault, const std::string& method,
                                     const std::string& path) const {
    if (fault == Fault::Reset) return reset->arrivalsMs(method + " " + path);
    std::vector<long long> out;
    for (const FixtureRequest& r : fixture.requests()) {
      if (r.method == method && r.path == path) out.push_back(r.timeMs);
    }
    return out;
  }

  // Requests of `method` for `path` that reached the faulty endpoint of `fault`.
  int requestsFor(Fault fault, const std::string& method, const std::string& path) const {
    if (fault == Fault::Refused) return 0;
    if (fault == Fault::Reset) {
      const auto list = reset->requests();
      return static_cast<int>(std::count(list.begin(), list.end(), method + " " + path));
    }
    return requestsTo(fixture.requests(), method, path);
  }
};

// Requests of the faulty kind that a row makes: none reach a closed port, a redirect loop is
// followed to the limit, and a short media GET is tried three times.
int expectedRequests(const Row& row) {
  if (isRetried(row)) return kMediaAttempts;
  switch (row.fault) {
    case Fault::Refused:
      return 0;
    case Fault::RedirectLoop:
      return kRedirectLoopRequests;
    default:
      return 1;
  }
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

// ---------------------------------------------------------------------------------------------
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
  EXPECT_EQ((std::set<std::string>{"SorvoPlayerFileManager.log", "SorvoPlayerFileManager.tmp",
                                   "config.json", "files"}),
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
      EXPECT_EQ(2, countOf(run.log, "Erro conectando a " + faultyUrl_)) << run.log;
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      EXPECT_EQ(0, requestsTo(requests, "GET", kRefreshPackagePath));
      break;
    case Outcome::VersionsUnreadable:
      EXPECT_TRUE(logHasInOrder(run.log, {"Lendo " + faultyUrl_, "Erro lendo tundrix_versions.json",
                                          "Erro lendo tundrix_versions.json"}));
      EXPECT_EQ(0, requestsTo(requests, "GET", kRefreshPackagePath));
      break;
    case Outcome::PackageNotObtained: {
      const std::string refused = "Erro no download de arquivos, url: " + faultyUrl_;
      EXPECT_TRUE(
          logHasInOrder(run.log, {"Versao updateq9 Mais Recente Encontrada, 2.72.01",
                                  "Fazendo Download da url: " + faultyUrl_, refused, refused}));
      EXPECT_EQ(0, countOf(run.log, "Download concluido com sucesso"));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      break;
    }
    case Outcome::PackageUnreadable: {
      EXPECT_TRUE(logHasInOrder(
          run.log, {"Fazendo Download da url: " + faultyUrl_, "Download concluido com sucesso"}));
      const auto opened = startingWith(run.log, "Erro abrindo pacote ");
      ASSERT_EQ(2u, opened.size()) << run.log;
      EXPECT_EQ(opened[0], opened[1]);
      EXPECT_EQ(0, countOf(run.log, "replacing program files ..."));
      break;
    }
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

INSTANTIATE_TEST_SUITE_P(Rows, FileManagerFaultMatrix, ::testing::ValuesIn(rowsOf(false)), rowName);

// ---------------------------------------------------------------------------------------------
// The updater: a file-manager update is due. No row gets past the package download or unpacking,
// so no row reaches the step that stops the player and file manager processes: even a package
// taken by mistake through a file:// redirect is no zip.

class UpdaterFaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row row = GetParam();
    FixtureServer& fixture = servers_.fixture;
    writeFile(player_ / "SorvoPlayer",
              "#!/bin/sh\npwd > player-started.tmp && mv player-started.tmp player-started\n");
    fs::permissions(player_ / "SorvoPlayer", fs::perms::owner_all);
    writeFile(player_ / "SorvoPlayerFileManager", "old file manager");
    const std::string package = zipOf({{"SorvoPlayerFileManager", "new file manager"}});
    const std::string notAZip = "<html><body>maintenance</body></html>";
    fixture.setRoute(kVersionsPath, FixtureAnswer::text(200, kUpdaterDue));
    s3Url_ = fixture.url("/bucket/");

    const Fault f = row.fault;
    if (row.target == Target::UpdaterVersions) {
      // No package is published: a versions file taken by mistake shows in a download attempt.
      servers_.prepareHost(f, kUpdaterDue);
      s3Url_ = servers_.hostFor(f, "/bucket/");
      faultyPath_ = kVersionsPath;
      faultyUrl_ = s3Url_ + "tundrix/new01/tundrix_versions.json";
      setFaultyRoutes(servers_.faultyAnswers(f, kVersionsPath, "", kUpdaterDue, kUpdaterDue));
    } else {
      servers_.prepareHost(f, package, {{kVersionsPath, kUpdaterDue}});
      s3Url_ = servers_.hostFor(f, "/bucket/");
      faultyPath_ = kUpdaterPackagePath;
      faultyUrl_ = s3Url_ + "tundrix/new01/SorvoPlayerFileManager_x64.zip";
      setFaultyRoutes(servers_.faultyAnswers(f, kUpdaterPackagePath, "", package, notAZip));
    }
    writeFile(player_ / "config.json",
              "{\n  \"language\": \"xx\",\n  \"version\": \"2.71.07\",\n  \"s3_url\": \"" + s3Url_ +
                  "\",\n  \"version_fm\": \"2.71.07_x64\",\n  \"version_q9\": "
                  "\"2.71.07_x64\"\n}\n");
  }

  void setFaultyRoutes(const std::vector<FixtureAnswer>& answers) {
    if (!answers.empty()) servers_.fixture.setRoutes(faultyPath_, answers);
  }

  // True once the stand-in player has run in the player folder.
  bool playerStarted() const {
    const fs::path marker = player_ / "player-started";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(marker);
  }

  FaultyServers servers_;
  TempDir player_;
  TempDir temp_;
  std::string s3Url_;
  std::string faultyPath_;
  std::string faultyUrl_;
};

TEST_P(UpdaterFaultMatrix, Run) {
  const Row row = GetParam();
  const std::string configBefore = readFile(player_ / "config.json");
  const ProgramRun run =
      runProgramIn("updateq9", player_.path(), temp_.path(), "updateq9.log", row);

  // Whatever failed: exit code 0, the player started again, nothing stopped, installed or
  // stamped, nothing left in the temporary folder.
  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  EXPECT_TRUE(playerStarted());
  const std::vector<std::string> lines = logMessages(run.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Executing SorvoPlayer.exe", lines.back());
  EXPECT_EQ(0, countOf(run.log, "Searching for process SorvoPlayer.exe")) << run.log;
  EXPECT_EQ(0, countOf(run.log, "replacing program files ..."));
  EXPECT_EQ(configBefore, readFile(player_ / "config.json"));
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
  EXPECT_EQ((std::set<std::string>{"SorvoPlayer", "SorvoPlayerFileManager", "config.json",
                                   "player-started", "updateq9.log"}),
            namesIn(player_.path()));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  const Fault f = row.fault;
  servers_.expectNoFtpConnection(f);
  switch (row.outcome) {
    case Outcome::VersionsNotObtained: {
      const std::string refused = "Erro conectando a " + faultyUrl_;
      EXPECT_EQ(2, countOf(run.log, refused)) << run.log;
      EXPECT_EQ(
          lines.size() - 3,
          static_cast<std::size_t>(std::find(lines.begin(), lines.end(), refused) - lines.begin()))
          << run.log;
      EXPECT_EQ(0, countOf(run.log, "Lendo " + faultyUrl_));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      break;
    }
    case Outcome::VersionsUnreadable:
      EXPECT_TRUE(logHasInOrder(run.log,
                                {"Lendo " + faultyUrl_, "Erro lendo tundrix_versions.json",
                                 "Erro lendo tundrix_versions.json", "Executing SorvoPlayer.exe"}));
      EXPECT_TRUE(startingWith(run.log, "Fazendo Download da url: ").empty()) << run.log;
      break;
    case Outcome::PackageNotObtained: {
      const std::string refused = "Erro no download de arquivos, url: " + faultyUrl_;
      EXPECT_TRUE(logHasInOrder(run.log, {"Versao FileManager Mais Recente Encontrada, 2.72.01",
                                          "Fazendo Download da url: " + faultyUrl_, refused,
                                          refused, "Executing SorvoPlayer.exe"}));
      EXPECT_EQ(0, countOf(run.log, "Download concluido com sucesso"));
      EXPECT_EQ(expectedRequests(row), servers_.requestsFor(f, "GET", faultyPath_));
      break;
    }
    case Outcome::PackageUnreadable: {
      EXPECT_TRUE(logHasInOrder(
          run.log, {"Fazendo Download da url: " + faultyUrl_, "Download concluido com sucesso"}));
      const auto opened = startingWith(run.log, "Erro abrindo pacote ");
      ASSERT_EQ(2u, opened.size()) << run.log;
      EXPECT_EQ(opened[0], opened[1]);
      break;
    }
    default:
      FAIL() << "not an updater outcome";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdaterFaultMatrix, ::testing::ValuesIn(rowsOf(true)), rowName);

}  // namespace
