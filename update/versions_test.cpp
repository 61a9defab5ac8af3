/*
 * Tests reading config.json, fetching the versions file, refusing remote versions and deciding
 * upgrades. Each case wraps only the call under test in a LogCapture, so each expected list holds
 * exactly what that call logged. The fetch tests serve a temporary folder through NginxServer
 * under the update folder's path. The decide tests build two rules, one matched by equality and
 * one by occurrence, and write into local variables whose starting values the call must overwrite.
 */
#include "update/versions.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(ReadConfigDocument, ParsesTheDocumentAndLogsItsPath) {
  TempDir dir;
  // The leading comment and the trailing comma must still parse, so the reader behind stream
  // extraction accepts both.
  writeFile(dir / "config.json",
            "// comment\n{\"language\": \"pt\", \"version_q9\": \"2.71_x64\",}\n");
  LogCapture log;
  const Json::Value root = readConfigDocument(dir / "config.json");
  EXPECT_EQ("pt", root["language"].asString());
  EXPECT_EQ("2.71_x64", root["version_q9"].asString());
  EXPECT_EQ(std::vector<std::string>{"Lendo arquivo " + (dir / "config.json").string() + " ..."},
            log.messages());
}

// A file that cannot be opened is our error, logged; a document that does not parse is the JSON
// library's, not logged here.
TEST(ReadConfigDocument, UnopenableOrUnparsableDocumentThrows) {
  struct Case {
    std::string what;
    std::string config;  // "-" for no file, "/" for a folder
  };
  const std::vector<Case> cases = {
      {"missing", "-"}, {"a folder", "/"}, {"empty", ""}, {"not JSON", "version_q9 = 1"}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "config.json";
    if (c.config == "/") {
      fs::create_directory(path);
    } else if (c.config != "-") {
      writeFile(path, c.config);
    }
    const bool unopenable = c.config == "-" || c.config == "/";
    std::vector<std::string> want{"Lendo arquivo " + path.string() + " ..."};
    LogCapture log;
    try {
      readConfigDocument(path);
      ADD_FAILURE() << "no throw: " << c.what;
    } catch (const Json::Exception&) {
      EXPECT_FALSE(unopenable) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(unopenable) << c.what;
      // typeid requires exactly std::runtime_error, not a type derived from it.
      EXPECT_EQ(typeid(std::runtime_error), typeid(e)) << c.what;
      EXPECT_STREQ("Erro abrindo config.json", e.what()) << c.what;
      // This error is logged after the path line, so the expected log gains its text.
      want.push_back(e.what());
    }
    EXPECT_EQ(want, log.messages()) << c.what;
  }
}

class FetchVersionsFileTest : public ::testing::Test {
 protected:
  // server_ is declared after root_, so the folder exists before the server is built on it.
  FetchVersionsFileTest() : server_(root_.path()) {}

  std::string url() const { return server_.baseUrl() + "tundrix/new01/tundrix_versions.json"; }
  void publish(const std::string& bytes) {
    writeFile(root_ / "tundrix/new01/tundrix_versions.json", bytes);
  }

  TempDir root_;
  NginxServer server_;
};

TEST_F(FetchVersionsFileTest, ParsesTheAnswerAndLogsTheUrl) {
  publish(R"({"version_q9":"2.72","upgrade_q9":["2.71"]})");
  LogCapture log;
  const Json::Value root = fetchVersionsFile(url());
  EXPECT_EQ("2.72", root["version_q9"].asString());
  EXPECT_EQ("2.71", root["upgrade_q9"][0].asString());
  EXPECT_EQ(std::vector<std::string>{"Lendo " + url()}, log.messages());
}

TEST_F(FetchVersionsFileTest, UnusableAnswerIsLoggedAndThrown) {
  struct Case {
    std::string what;
    std::string body;  // "-" for no file (404)
    std::vector<std::string> logged;
  };
  // The 404 case logs no "Lendo" line, because that line is written only after a 200 answer.
  const std::vector<Case> cases = {
      {"404", "-", {"Erro conectando a " + url()}},
      {"HTML",
       "<html><body>Service Unavailable</body></html>",
       {"Lendo " + url(), "Erro lendo tundrix_versions.json"}},
      {"empty", "", {"Lendo " + url(), "Erro lendo tundrix_versions.json"}},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file so that the 404 case finds nothing.
    fs::remove_all(root_ / "tundrix");
    if (c.body != "-") publish(c.body);
    LogCapture log;
    try {
      fetchVersionsFile(url());
      ADD_FAILURE() << "no throw: " << c.what;
    } catch (const std::runtime_error& e) {
      // The thrown text is the last line logged.
      EXPECT_EQ(c.logged.back(), e.what()) << c.what;
    }
    EXPECT_EQ(c.logged, log.messages()) << c.what;
  }
}

TEST(AcceptRemoteVersion, RefusesTextThatCannotStandInAJsonStringAndLogsItEscaped) {
  struct Case {
    std::string version;
    std::string logged;  // the refusal's text after "Versao remota invalida: ", empty: accepted
  };
  // The NUL case passes length 5 because the literal alone would end at the NUL; each refused text
  // is shown as the JSON string the refusal logs.
  const std::vector<Case> cases = {
      {"2.72", ""},
      {"", ""},
      {" 2.72-\xc3\xa9\x7f~", ""},  // blank, non-ASCII, DEL: as they are
      {"2.72\"", R"("2.72\"")"},
      {"2.72\\x", R"("2.72\\x")"},
      {"\t2.72\r\n", R"("\t2.72\r\n")"},
      {"2.72\x01\x1f", R"("2.72\u0001\u001F")"},
      {std::string("2.72\0", 5), R"("2.72\u0000")"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.logged.empty(), acceptRemoteVersion(c.version)) << c.version;
    // isSafeInJsonString must agree with acceptRemoteVersion on every case.
    EXPECT_EQ(c.logged.empty(), isSafeInJsonString(c.version)) << c.version;
    const std::vector<std::string> want =
        c.logged.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{"Versao remota invalida: " + c.logged};
    EXPECT_EQ(want, log.messages()) << c.version;
  }
}

// Parses with the same CharReader setup as fetchVersionsFile; a failed parse fails the test but
// still returns root.
Json::Value parsed(const std::string& text) {
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

// Two rules as the updater has them: "A" by equality, "B" by occurrence.
TEST(DecideUpgrades, LogsTheNewestVersionsOnOneLineEachThenDecidesRuleByRule) {
  struct Case {
    std::string what, localA, localB, body;
    bool dueA, dueB;
    std::vector<std::string> logged;
  };
  // A line shaped like a timestamped log line: a version holding a line feed would add it as a log
  // line of its own, so the Remote line must show it escaped on one line.
  const std::string forged = "2026-12-14 10:00:00 - Versao A Mais Recente Encontrada, 9";
  // Equality refuses 1.2 against 1.2.0, while an empty entry occurs in an empty local version.
  // Missing keys store empty versions and log "none". A refused A still lets B become due.
  const std::vector<Case> cases = {
      {"both due",
       "1.2",
       "2.71_x64",
       R"({"va":"1.3","vb":"2.72","la":["1.2"],"lb":["2.71"]})",
       true,
       true,
       {"Remote A Version: 1.3", "Remote B Version: 2.72", "Versao A Mais Recente Encontrada, 1.3",
        "Versao B Mais Recente Encontrada, 2.72"}},
      {"equality against occurrence",
       "1.2.0",
       "",
       R"({"va":"1.3","vb":"2.72","la":["1.2"],"lb":[""]})",
       false,
       true,
       {"Remote A Version: 1.3", "Remote B Version: 2.72",
        "Versao B Mais Recente Encontrada, 2.72"}},
      {"none due, missing keys",
       "1.2",
       "2.71",
       R"({"la":["9"]})",
       false,
       false,
       {"Remote A Version: ", "Remote B Version: ", "none"}},
      {"line break and time stamp, due: refused",
       "1.2",
       "2.71",
       R"({"va":"1.3\n)" + forged + R"(","vb":"2.72","la":["1.2"],"lb":["2.71"]})",
       false,
       true,
       {R"(Remote A Version: 1.3\n)" + forged, "Remote B Version: 2.72",
        R"(Versao remota invalida: "1.3\n)" + forged + "\"",
        "Versao B Mais Recente Encontrada, 2.72"}},
      {"line break and time stamp, not due",
       "1.2",
       "2.71",
       R"({"va":"1.3","vb":"\r\n)" + forged + R"(\u0000","la":["9"],"lb":["9"]})",
       false,
       false,
       {"Remote A Version: 1.3", R"(Remote B Version: \r\n)" + forged + R"(\u0000)", "none"}},
  };
  for (const Case& c : cases) {
    // Outputs start as "before" and as the opposite of the expected due, so each check shows a
    // real write.
    std::string remoteA = "before", remoteB = "before";
    bool dueA = !c.dueA, dueB = !c.dueB;
    LogCapture log;
    decideUpgrades(parsed(c.body),
                   {{"A", "va", "la", VersionMatch::Equal, c.localA, remoteA, dueA},
                    {"B", "vb", "lb", VersionMatch::Inside, c.localB, remoteB, dueB}},
                   "none");
    EXPECT_EQ(c.dueA, dueA) << c.what;
    EXPECT_EQ(c.dueB, dueB) << c.what;
    // A missing key reads as empty text, which must equal the stored version.
    EXPECT_EQ(parsed(c.body)["va"].asString(), remoteA) << c.what;
    EXPECT_EQ(parsed(c.body)["vb"].asString(), remoteB) << c.what;
    EXPECT_EQ(c.logged, log.messages()) << c.what;
  }
}

TEST(DecideUpgrades, AValueOfTheWrongKindThrowsAndKeepsWhatCameBefore) {
  struct Case {
    std::string what, body, remoteA, remoteB;
    bool dueA;
    std::vector<std::string> logged;
  };
  // A list as the second newest version throws while versions are being stored, after A's is
  // stored and before any line is logged. A list as an entry throws after A was decided due, with
  // B's due cleared and never set.
  const std::vector<Case> cases = {
      {"second version a list",
       R"({"va":"1.3","vb":["2.72"],"la":["1.2"]})",
       "1.3",
       "before",
       false,
       {}},
      {"entry of the second list a list",
       R"({"va":"1.3","vb":"2.72","la":["1.2"],"lb":[["2.71"]]})",
       "1.3",
       "2.72",
       true,
       {"Remote A Version: 1.3", "Remote B Version: 2.72",
        "Versao A Mais Recente Encontrada, 1.3"}},
  };
  for (const Case& c : cases) {
    const std::string localA = "1.2", localB = "2.71";
    std::string remoteA = "before", remoteB = "before";
    // Both due flags start true, so a false value shows that the clearing loop ran before the
    // throw.
    bool dueA = true, dueB = true;
    LogCapture log;
    EXPECT_THROW(decideUpgrades(parsed(c.body),
                                {{"A", "va", "la", VersionMatch::Equal, localA, remoteA, dueA},
                                 {"B", "vb", "lb", VersionMatch::Inside, localB, remoteB, dueB}},
                                "none"),
                 Json::Exception)
        << c.what;
    EXPECT_EQ(c.remoteA, remoteA) << c.what;
    EXPECT_EQ(c.remoteB, remoteB) << c.what;
    EXPECT_EQ(c.dueA, dueA) << c.what;
    // B is never decided in either case, so only the initial clearing shows.
    EXPECT_FALSE(dueB) << c.what;
    EXPECT_EQ(c.logged, log.messages()) << c.what;
  }
}

}  // namespace
