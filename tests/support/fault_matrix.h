// Test helpers of the network fault matrices of the file manager and the updater: the row type
// (which request of a run breaks, in which way, and the outcome wanted), the bound on a run's
// time, the faulty endpoints a row needs, and the checks of the versions file and package rows,
// which both programs share. Each row breaks one request in one way (no answer, refused, reset,
// an error status, a body shorter or longer than announced, a stall, a redirect loop, a redirect
// to file:// or ftp://) and checks the run's outcome, and that the run ends within the network
// limits (connect 30 s, under 1 byte/s for 60 s, 10 redirects).
//
// A package and the versions file go to the same host, so a refused connection fails the versions
// file first (its own rows): no package row is refused.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/broken_endpoints.h"
#include "tests/support/fixture_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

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

// Shows a row as "<target> <fault>" in failure messages.
void PrintTo(const Row& row, std::ostream* out);

// The test name of a row: "<target>_<fault>".
std::string rowName(const ::testing::TestParamInfo<Row>& info);

// The versions file, where both programs look for it.
inline constexpr char kVersionsPath[] = "/bucket/tundrix/new01/tundrix_versions.json";

// True when `row`'s faulty GET of a media file answers 200 and brings less than announced, so
// that the download asks for it again (three times, one second apart).
bool isRetried(const Row& row);

// Requests of the faulty kind that a row makes: none reach a closed port, a redirect loop is
// followed to the limit, and a short media GET is tried three times.
int expectedRequests(const Row& row);

// How many messages of `log` equal `message`.
long countOf(const std::string& log, const std::string& message);

// Messages of `log` that start with `prefix`.
std::vector<std::string> startingWith(const std::string& log, const std::string& prefix);

// The names directly in `folder`.
std::set<std::string> namesIn(const std::filesystem::path& folder);

// A zip made by the zip tool, holding `items` (name, content) in order. Throws
// std::runtime_error when the zip tool fails.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& items);

// Requests of `method` for `path` among `requests`.
int requestsTo(const std::vector<FixtureRequest>& requests, const std::string& method,
               const std::string& path);

// Runs `program` in `cwd` with TMPDIR `temp` and reads its log `logName`; checks the wall time
// against the bound of `row` (the network limits it waits out, with a margin) and that no
// sanitizer reported anything.
ProgramRun runProgramIn(const std::string& program, const std::filesystem::path& cwd,
                        const std::filesystem::path& temp, const std::string& logName,
                        const Row& row);

// The faulty endpoint of one row: the fixture server's routes, or a host of its own.
struct FaultyServers {
  FixtureServer fixture;
  std::unique_ptr<ClosedPort> closed;
  std::unique_ptr<ResetServer> reset;
  std::unique_ptr<SilentPort> ftp;  // where an ftp:// redirect points
  TempDir local;                    // files that file:// redirects point to

  // Base URL (ending in "/") of the host that serves `prefix` ("/api/" or "/bucket/") for a row
  // whose fault needs a host of its own.
  std::string hostFor(Fault fault, const std::string& prefix) const;

  // Prepares the host of its own that `fault` needs; the reset server announces `body`'s size
  // and serves the paths of `whole` complete.
  void prepareHost(Fault fault, const std::string& body,
                   std::map<std::string, std::string> whole = {});

  // The fixture's answers to `method` ("" for every method) on `path` that make `fault`, where
  // `good` is the body a sound answer would carry and `usable` what a file:// redirect points
  // to. A refused or reset fault lives on a host of its own: no answers then.
  std::vector<FixtureAnswer> faultyAnswers(Fault fault, const std::string& path,
                                           const std::string& method, const std::string& good,
                                           const std::string& usable);

  // Fails the test when the program followed an ftp:// redirect.
  void expectNoFtpConnection(Fault fault);

  // Arrival times in ms of the requests of `method` for `path` at the faulty endpoint of
  // `fault`, a host of its own aside from a reset.
  std::vector<long long> arrivalsFor(Fault fault, const std::string& method,
                                     const std::string& path) const;

  // Requests of `method` for `path` that reached the faulty endpoint of `fault`.
  int requestsFor(Fault fault, const std::string& method, const std::string& path) const;
};

// Checks a run of a versions file or package row, the same in the file manager's refresh of the
// updater and in the updater; `faultyPath` is the faulty request's path at `servers`,
// `faultyUrl` its URL as the log names it. A versions file not obtained: "Erro conectando a
// <url>" twice and the requests wanted. Unreadable: "Lendo <url>", then "Erro lendo
// tundrix_versions.json" twice, then `lineAfter` when not empty. A package not obtained: `found`
// (the line naming the newer version), the download's start and its failure twice, then
// `lineAfter` when not empty; no download success, and the requests wanted. A package that is no
// zip: downloaded, then opened twice in vain with the same message, and nothing replaced. Fails
// the test on any other outcome.
void expectVersionsOrPackageOutcome(const Row& row, const std::string& log,
                                    const FaultyServers& servers, const std::string& faultyPath,
                                    const std::string& faultyUrl, const std::string& found,
                                    const std::string& lineAfter);
