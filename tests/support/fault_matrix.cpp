#include "tests/support/fault_matrix.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/support/log_lines.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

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

// The times a run of `row` waits out the programs' stall limit.
int stallsOf(const Row& row) {
  if (row.fault == Fault::Stall) return isRetried(row) ? kMediaAttempts : 1;
  return row.fault == Fault::NoAnswer ? 1 : 0;
}

std::chrono::seconds runBound(const Row& row) {
  const int stalls = stallsOf(row);
  return stalls == 0 ? kFastRunBound : kSlowRunBound + (stalls - 1) * kFurtherStall;
}

}  // namespace

// Shows a row as "<target> <fault>" in failure messages.
void PrintTo(const Row& row, std::ostream* out) {
  *out << targetName(row.target) << " " << faultName(row.fault);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(targetName(info.param.target)) + "_" + faultName(info.param.fault);
}

// True when `row`'s faulty GET of a media file answers 200 and brings less than announced, so
// that the download asks for it again.
bool isRetried(const Row& row) {
  const Fault f = row.fault;
  return row.target == Target::MediaGet &&
         (f == Fault::Reset || f == Fault::ShortBody || f == Fault::Stall ||
          f == Fault::ShorterThanHead || f == Fault::CutTwice);
}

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

// How many messages of `log` equal `message`.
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

std::string FaultyServers::hostFor(Fault fault, const std::string& prefix) const {
  if (fault == Fault::Refused) return closed->url(prefix);
  if (fault == Fault::Reset) return reset->url(prefix);
  return fixture.url(prefix);
}
void FaultyServers::prepareHost(Fault fault, const std::string& body,
                                std::map<std::string, std::string> whole) {
  if (fault == Fault::Refused) closed = std::make_unique<ClosedPort>();
  if (fault == Fault::FtpRedirect) ftp = std::make_unique<SilentPort>();
  if (fault == Fault::Reset) {
    const auto size = static_cast<long long>(body.size());
    reset = std::make_unique<ResetServer>(size, size / 2, std::move(whole));
  }
}
std::vector<FixtureAnswer> FaultyServers::faultyAnswers(Fault fault, const std::string& path,
                                                        const std::string& method,
                                                        const std::string& good,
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
void FaultyServers::expectNoFtpConnection(Fault fault) {
  if (fault == Fault::FtpRedirect) {
    EXPECT_EQ(0, ftp->connections()) << "the ftp:// redirect was followed";
  }
}
std::vector<long long> FaultyServers::arrivalsFor(Fault fault, const std::string& method,
                                                  const std::string& path) const {
  if (fault == Fault::Reset) return reset->arrivalsMs(method + " " + path);
  std::vector<long long> out;
  for (const FixtureRequest& r : fixture.requests()) {
    if (r.method == method && r.path == path) out.push_back(r.timeMs);
  }
  return out;
}
int FaultyServers::requestsFor(Fault fault, const std::string& method,
                               const std::string& path) const {
  if (fault == Fault::Refused) return 0;
  if (fault == Fault::Reset) {
    const auto list = reset->requests();
    return static_cast<int>(std::count(list.begin(), list.end(), method + " " + path));
  }
  return requestsTo(fixture.requests(), method, path);
}
void expectVersionsOrPackageOutcome(const Row& row, const std::string& log,
                                    const FaultyServers& servers, const std::string& faultyPath,
                                    const std::string& faultyUrl, const std::string& found,
                                    const std::string& lineAfter) {
  // `lines` in order, then `lineAfter` when given.
  const auto inOrder = [&lineAfter](std::vector<std::string> lines) {
    if (!lineAfter.empty()) lines.push_back(lineAfter);
    return lines;
  };
  const Fault f = row.fault;
  switch (row.outcome) {
    case Outcome::VersionsNotObtained:
      EXPECT_EQ(2, countOf(log, "Erro conectando a " + faultyUrl)) << log;
      EXPECT_EQ(expectedRequests(row), servers.requestsFor(f, "GET", faultyPath));
      break;
    case Outcome::VersionsUnreadable:
      EXPECT_TRUE(
          logHasInOrder(log, inOrder({"Lendo " + faultyUrl, "Erro lendo tundrix_versions.json",
                                      "Erro lendo tundrix_versions.json"})));
      break;
    case Outcome::PackageNotObtained: {
      const std::string refused = "Erro no download de arquivos, url: " + faultyUrl;
      EXPECT_TRUE(logHasInOrder(
          log, inOrder({found, "Fazendo Download da url: " + faultyUrl, refused, refused})));
      EXPECT_EQ(0, countOf(log, "Download concluido com sucesso"));
      EXPECT_EQ(expectedRequests(row), servers.requestsFor(f, "GET", faultyPath));
      break;
    }
    case Outcome::PackageUnreadable: {
      EXPECT_TRUE(logHasInOrder(
          log, {"Fazendo Download da url: " + faultyUrl, "Download concluido com sucesso"}));
      const auto opened = startingWith(log, "Erro abrindo pacote ");
      ASSERT_EQ(2u, opened.size()) << log;
      EXPECT_EQ(opened[0], opened[1]);
      EXPECT_EQ(0, countOf(log, "replacing program files ..."));
      break;
    }
    default:
      ADD_FAILURE() << "not a versions file or package outcome";
  }
}
