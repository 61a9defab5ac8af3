/*
 * Tests the snapshot steps against a local fixture HTTP server and a temporary files folder. The
 * tests cover the instance-key regex, the link request's query encoding and bearer header, and
 * result codes 5 to 8 with their messages. They also check CRLF storage of the document, and that
 * storing leaves no temporary behind and never touches a file of another name. The fixture points
 * filesPath and producer_url at the test's folder and server and restores them afterwards.
 * resultOf turns a RunEndingError back into the code it recorded.
 */
#include "filemanager/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/globals.h"
#include "filemanager/status_file.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(InstanceKey, IsTheBracedGuidOfTheVolumeName) {
  struct Case {
    std::string volume, key;
  };
  // "{}" gives an empty key because the group may match nothing; a name without braces, the empty
  // one included, comes back whole.
  const Case cases[] = {
      {"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\",
       "0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
      {"\\\\?\\Volume{}\\", ""},
      {"", ""},
      {"no braces here", "no braces here"},
      {"{zz}{AB-12}", "AB-12"},  // the first braces holding only hex digits and hyphens
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, instanceKeyFromVolumeName(c.volume)) << c.volume;
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every step under test reads these globals, so they point at this test's folder and server.
    filesPath = dir_.path();
    producer_url = server_.url("/api/");
  }
  void TearDown() override {
    // Puts the record and globals back to their defaults so no later test sees this server's URL.
    resetStatus();
    filesPath = ".";
    producer_url = kDefaultProducerUrl;
  }
  // Runs `step`; returns the result code it ended the run with, 0 when it returned.
  template <typename Step>
  int resultOf(Step step) {
    // statuslogm sets status.result before throwing, so the catch can return the code the step
    // ended with.
    try {
      step();
      return 0;
    } catch (const RunEndingError&) {
      return status.result;
    }
  }
  // The server path of the link request: the "/api/" of producer_url plus the fixed endpoint name.
  const std::string linkPath = "/api/player/snapshot_link_token_unique_instance.json";
  FixtureServer server_;
  TempDir dir_;
  // Captures the log for the whole test, so the storing test can search it for the lines it
  // expects.
  LogCapture log_;
};

TEST_F(Snapshot, LinkRequestSendsQueryInOrderAndTheBearerToken) {
  server_.setRoute(linkPath, FixtureAnswer::text(200, R"({"url": "http://x.test/s.json"})"));
  // Spaces and ampersands in the values are percent-encoded, with instance_key sent before
  // version, while the token goes into the header as it is.
  EXPECT_EQ("http://x.test/s.json", getSnapshotUrl("t0k&n", "ab cd&e", "1.2 beta"));
  const auto requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("instance_key=ab%20cd%26e&version=1.2%20beta", requests[0].query);
  EXPECT_EQ("Bearer t0k&n", requests[0].header("Authorization"));
}

TEST_F(Snapshot, LinkFailuresEndTheRun) {
  struct Case {
    FixtureAnswer answer;
    int result;
    std::string url;
  };
  // Any status other than 200 gives 5. A body that is not JSON, a non-object root or a url that is
  // itself an object gives 6. A missing url or a null root returns an empty link without ending
  // the run.
  const Case cases[] = {
      {FixtureAnswer::text(404, R"({"url": "x"})"), 5, ""},
      {FixtureAnswer::text(500, ""), 5, ""},
      {FixtureAnswer::text(200, "<html>"), 6, ""},
      {FixtureAnswer::text(200, "[1]"), 6, ""},
      {FixtureAnswer::text(200, R"({"url": {"a": 1}})"), 6, ""},
      {FixtureAnswer::text(200, R"({"other": 1})"), 0, ""},  // empty link: the run goes on
      {FixtureAnswer::text(200, "null"), 0, ""},
  };
  for (const auto& c : cases) {
    resetStatus();
    server_.setRoute(linkPath, c.answer);
    // The sentinel shows that the rows which return really assigned the empty link.
    std::string url = "unset";
    EXPECT_EQ(c.result, resultOf([&] { url = getSnapshotUrl("t", "k", "v"); })) << c.answer.body;
    if (c.result == 0) {
      EXPECT_EQ(c.url, url);
    }
  }
  producer_url = "http://127.0.0.1:9/";  // nothing listens there
  EXPECT_EQ(5, resultOf([&] { getSnapshotUrl("t", "k", "v"); }));
}

TEST_F(Snapshot, DocumentIsStoredWithCrLfAndParsed) {
  server_.setRoute("/s.json",
                   FixtureAnswer::text(200, "{\"snapshot\":\n{\"timestamp\": 1715000000}}\n"));
  Json::Value doc;
  ASSERT_EQ(0, resultOf([&] { getSnapshotJson(dir_.path(), server_.url("/s.json"), &doc); }));
  // The server's LF line ends are stored as CRLF.
  EXPECT_EQ("{\"snapshot\":\r\n{\"timestamp\": 1715000000}}\r\n", readFile(dir_ / "snapshot.json"));
  // Only snapshot.json remains; the temporary was renamed over it.
  EXPECT_EQ(std::vector<std::string>{"snapshot.json"}, listFolder(dir_.path()));
  // The numeric timestamp is read as text.
  EXPECT_EQ("1715000000", status.timestamp);
  EXPECT_TRUE(doc.isObject());
}

TEST_F(Snapshot, DocumentIsStoredThroughATemporaryNameNoOtherRunUses) {
  // What another run at once may be downloading under a fixed temporary name stays its own.
  writeFile(dir_ / "snapshot.tmp", "{\"snapshot\": {\"timest");
  server_.setRoute("/s.json", FixtureAnswer::text(200, "{\"snapshot\": {}}"));
  Json::Value doc;
  ASSERT_EQ(0, resultOf([&] { getSnapshotJson(dir_.path(), server_.url("/s.json"), &doc); }));
  // The file at the fixed name keeps its partial content beside the new document, because the
  // temporary used has a unique name.
  EXPECT_EQ("{\"snapshot\": {}}", readFile(dir_ / "snapshot.json"));
  EXPECT_EQ("{\"snapshot\": {\"timest", readFile(dir_ / "snapshot.tmp"));
  EXPECT_EQ((std::vector<std::string>{"snapshot.json", "snapshot.tmp"}), listFolder(dir_.path()));
}

TEST_F(Snapshot, DocumentThatCannotBeStoredEndsWithEightAndLeavesNoTemporary) {
  server_.setRoute("/s.json", FixtureAnswer::text(200, "{}"));
  struct Case {
    std::string what;
    std::filesystem::path folder;
    std::string logged;  // the start of the log line before the result line
  };
  // A folder named snapshot.json, with a file inside it, stands where the document should go.
  writeFile(dir_ / "taken" / "snapshot.json" / "inside", "a folder in place of the document");
  std::filesystem::create_directories(dir_ / "piped");
  // A named pipe in place of the document is the second kind of non-regular file.
  ASSERT_EQ(0, mkfifo((dir_ / "piped" / "snapshot.json").c_str(), 0600));
  // The folder and the pipe are refused before any temporary exists, so the logged line is the
  // error's own text. The missing folder fails while the temporary is written, and only the start
  // of its name is matched because its unique suffix changes every run.
  const Case cases[] = {
      {"folder in place of snapshot.json", dir_ / "taken",
       "Erro gravando " + (dir_ / "taken" / "snapshot.json").string() + ": Not a regular file"},
      {"pipe in place of snapshot.json", dir_ / "piped",
       "Erro gravando " + (dir_ / "piped" / "snapshot.json").string() + ": Not a regular file"},
      {"missing folder", dir_ / "missing",
       "Erro ao gravar " + (dir_ / "missing" / "snapshot.json.").string()},
  };
  for (const Case& c : cases) {
    resetStatus();
    log_.clear();
    Json::Value doc;
    EXPECT_EQ(8, resultOf([&] { getSnapshotJson(c.folder, server_.url("/s.json"), &doc); }))
        << c.what;
    EXPECT_EQ("Erro lendo arquivo snapshot.json", status.resultMessage) << c.what;
    EXPECT_NE(std::string::npos, log_.text().find(" - " + c.logged)) << log_.text();
  }
  // The refused folder and pipe are left as found, with no temporary beside them and the folder's
  // content intact.
  EXPECT_EQ(std::vector<std::string>{"snapshot.json"}, listFolder(dir_ / "taken"));
  EXPECT_EQ(std::vector<std::string>{"snapshot.json"}, listFolder(dir_ / "piped"));
  EXPECT_EQ("a folder in place of the document",
            readFile(dir_ / "taken" / "snapshot.json" / "inside"));
}

TEST_F(Snapshot, DocumentFailuresKeepOrReplaceThePreviousDocument) {
  struct Case {
    FixtureAnswer answer;
    int result;
    std::string message;
    bool previousKept;
  };
  // A 404 ends with 7 before anything is stored, so the previous document stays. The other rows
  // store the new body first and then fail to read it, which replaces the previous document and
  // ends with 8.
  const Case cases[] = {
      {FixtureAnswer::text(404, "missing"), 7, "Erro no download no snapshot.json", true},
      {FixtureAnswer::text(200, ""), 8, "Erro interpretando o conteudo de snapshot.json", false},
      {FixtureAnswer::text(200, "<html></html>"), 8,
       "Erro interpretando o conteudo de snapshot.json", false},
      {FixtureAnswer::text(200, "[]"), 8, "Erro interpretando o conteudo de snapshot.json", false},
      {FixtureAnswer::text(200, R"({"snapshot": {"timestamp": []}})"), 8,
       "Erro interpretando o conteudo de snapshot.json", false},
  };
  for (const auto& c : cases) {
    resetStatus();
    // The previous document is rewritten for every row, so each check sees that row's effect
    // alone.
    writeFile(dir_ / "snapshot.json", "previous");
    server_.setRoute("/s.json", c.answer);
    Json::Value doc;
    EXPECT_EQ(c.result,
              resultOf([&] { getSnapshotJson(dir_.path(), server_.url("/s.json"), &doc); }))
        << c.answer.body;
    EXPECT_EQ(c.message, status.resultMessage);
    EXPECT_EQ(c.previousKept, readFile(dir_ / "snapshot.json") == "previous") << c.answer.body;
  }
  resetStatus();
  Json::Value doc;
  // An empty URL cannot be fetched and counts as no answer, giving 7.
  EXPECT_EQ(7, resultOf([&] { getSnapshotJson(dir_.path(), "", &doc); }));
}

}  // namespace
