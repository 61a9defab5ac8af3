// The file manager's whole synchronisation against a storage server that keeps its connections
// open and sends bytes outside its answers (a body after each HEAD answer, at once or a little
// later, or a stray CR LF after each GET answer), as some servers do. Such a server may cost a
// repeated request, never a file or a wrong byte: each run stores every file and ends with
// result 10. One CTest entry per row.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text_conversion.h"
#include "tests/support/content_set.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kToken = "tok-5f2c9a7e1b3d";
const char* const kLinkPath = "/api/player/snapshot_link_token_unique_instance.json";
const char* const kDocumentPath = "/bucket/snapshots/s1.json";
const char* const kVersionsPath = "/bucket/tundrix/new01/tundrix_versions.json";
// Not due for the player folder's updater 2.71.07: the refresh fetches no package.
const char* const kVersionsNotDue = R"({"version_q9": "2.72.01", "upgrade_q9": ["2.60"]})";
// A sanitizer report fails the program: TSan stops at its first report with exit code 66.
const char* const kTsanOptions = "halt_on_error=1:exitcode=66:second_deadlock_stack=1";

struct Row {
  const char* name;
  bool bodyAfterHead;  // each HEAD answer is followed by the file's body
  int strayDelayMs;    // how long after the answer the stray bytes follow
  bool crLfAfterGet;   // each GET answer is followed by a CR LF
};

const Row kRows[] = {
    {"WellBehaved", false, 0, false},         // nothing outside the answers: no repeat
    {"BodyAfterHeadAtOnce", true, 0, false},  // mostly waiting when the next request is made
    {"BodyAfterHeadLater", true, 30, false},  // mostly after the next request went out
    {"CrLfAfterGet", false, 0, true},         // mostly waiting when the next request is made
    {"CrLfAfterGetLater", false, 30, true},   // mostly after the next request went out
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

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

class KeptConnectionFaults : public ::testing::TestWithParam<Row> {
 protected:
  // An answer that leaves its connection open, followed by the row's stray bytes for `method`.
  FixtureAnswer keptOpen(const std::string& method, const std::string& body) const {
    const Row& row = GetParam();
    FixtureAnswer a = FixtureAnswer::text(200, body);
    a.method = method;
    a.keepAliveMs = 5000;
    if (method == "HEAD" && row.bodyAfterHead) a.strayBytes = body;
    if (method == "GET" && row.crLfAfterGet) a.strayBytes = "\r\n";
    a.strayDelayMs = row.strayDelayMs;
    return a;
  }

  // Serves `body` to HEAD and GET on `path`.
  void publish(const std::string& path, const std::string& body) {
    server_.setRoutes(path, {keptOpen("HEAD", body), keptOpen("GET", body)});
  }

  FixtureServer server_;
  TempDir player_;
  TempDir temp_;
};

TEST_P(KeptConnectionFaults, EveryFileIsStoredWhole) {
  // Twelve media files, the brand image included.
  const ContentSet content = makeContentSet(3, 5, 3, 14);
  publish(kLinkPath, snapshotLinkAnswer());
  publish(kDocumentPath, snapshotDocument(content));
  publish(kVersionsPath, kVersionsNotDue);
  const fs::path files = player_ / "files";
  const auto media = expectedMediaFiles(content, files);
  ASSERT_EQ(12u, media.size());
  for (const auto& [path, m] : media) publish("/" + m->sitePath, m->bytes);
  PlayerConfig config;
  config.baseUrl = server_.url("/");
  config.token = kToken;
  writePlayerFolder(player_.path(), config);

  RunOptions options;
  options.cwd = player_.path();
  options.timeout = std::chrono::seconds(90);
  options.env = {{"TMPDIR", temp_.path().string()}, {"TSAN_OPTIONS", kTsanOptions}};
  const ProgramRun run =
      runWithLog(builtProgram("SorvoPlayerFileManager"), {}, options, "SorvoPlayerFileManager.tmp");
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ("", sanitizerReport(run.result.output));
  EXPECT_EQ(0, run.result.exitCode) << run.result.output;

  // Result 10, every file byte for byte, and nothing else in the files folder.
  Json::Value status;
  std::istringstream(readFile(files / "snapshot_state.json")) >> status;
  EXPECT_EQ(10, status["result"].asInt()) << run.log;
  EXPECT_EQ(status["filesTotal"].asInt(), status["filesDownload"].asInt());
  std::set<std::string> want{"snapshot.json", "snapshot_state.json"};
  for (const auto& [path, m] : media) {
    want.insert(fs::relative(path, files).generic_string());
    EXPECT_TRUE(fs::exists(path) && readFile(path) == m->bytes) << path;
  }
  EXPECT_EQ(want, filesUnder(files));
  EXPECT_EQ(withCrLf(snapshotDocument(content)), readFile(files / "snapshot.json"));
  EXPECT_TRUE(logHasInOrder(run.log, {"Download completo sem erros de download "}));

  // The usual requests (HEAD and GET per media file, the snapshot link, the snapshot and the
  // versions file), each made once more at most, and one repeat at most per file fetched (the
  // media files, the snapshot link, the snapshot and the versions file). A well-behaved server
  // gets no repeat at all.
  const std::vector<FixtureRequest> requests = server_.requests();
  const std::size_t usual = 2 * media.size() + 3;
  std::map<std::pair<std::string, std::string>, int> made;
  std::set<int> connections;
  for (const FixtureRequest& r : requests) {
    ++made[{r.method, r.path}];
    connections.insert(r.connection);
  }
  std::vector<std::pair<std::string, std::string>> expected{
      {"GET", kLinkPath}, {"GET", kDocumentPath}, {"GET", kVersionsPath}};
  for (const auto& [path, m] : media) {
    expected.emplace_back("HEAD", "/" + m->sitePath);
    expected.emplace_back("GET", "/" + m->sitePath);
  }
  for (const auto& request : expected) {
    EXPECT_LE(1, made[request]) << request.first << " " << request.second;
    EXPECT_GE(2, made[request]) << request.first << " " << request.second;
  }
  EXPECT_EQ(expected.size(), made.size());
  EXPECT_LE(usual, requests.size());
  EXPECT_GE(usual + media.size() + 3, requests.size());
  if (!GetParam().bodyAfterHead && !GetParam().crLfAfterGet) {
    EXPECT_EQ(usual, requests.size());
    EXPECT_LE(connections.size(), 2u * 8u);
  }
  std::cout << GetParam().name << ": " << requests.size() << " requests (" << usual << " usual) on "
            << connections.size() << " connections\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptConnectionFaults, ::testing::ValuesIn(kRows), rowName);

}  // namespace
