/*
 * Tests the updater's two reading steps. readLanguageArchitectureAndLocalVersions reads a
 * config.json written into a temporary player folder; the helpers below snapshot, set and print
 * the five globals it writes or keeps, so each case compares them as one string.
 * hasNewRemoteVersions runs against a local nginx server that serves the versions file from a
 * temporary root. Those tests check the two flags, the stored remote versions, the logged lines
 * and which failures throw. Each case starts from marker values such as "before", so a field that
 * was not written stays visible.
 */
#include "updater/updater_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/globals.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/updater_test_support.h"
#include "update/update_settings.h"
#include "updater/updater_settings.h"

namespace {

// The five globals the config step may write: four keys it always sets, and the architecture,
// which it only ever sets to ia32.
struct LocalState {
  std::string language, localVersion, s3Url, localVersionFm, architecture;
};

LocalState currentLocalState() {
  return {language, localVersion, s3_url, localVersionFm, architecture};
}

void setLocalState(const LocalState& state) {
  language = state.language;
  localVersion = state.localVersion;
  s3_url = state.s3Url;
  localVersionFm = state.localVersionFm;
  architecture = state.architecture;
}

// All five fields go on one line, so a failing case shows every value at once.
std::string describe(const LocalState& s) {
  return "language=" + s.language + " version=" + s.localVersion + " s3_url=" + s.s3Url +
         " version_fm=" + s.localVersionFm + " architecture=" + s.architecture;
}

}  // namespace

TEST(UpdaterReadLocalVersions, ReadsFourKeysAndAppliesTheIa32Rule) {
  struct Case {
    std::string config;
    std::string architectureBefore;
    LocalState want;
  };
  // Worked cases: an extra key such as version_q9 is ignored. ia32 in version_fm sets the
  // architecture, but IA32 does not, since the search is case-sensitive, and x64 leaves an earlier
  // ia32 as it was. ia32 in version has no effect. null, a number and true become "", "1.5" and
  // "true". An empty object and a top-level null leave all four keys empty.
  const std::vector<Case> cases = {
      {R"({"language":"xx","version":"1.2.0","s3_url":"http://h/b/","version_fm":"2.71.07_x64",
           "version_q9":"9.9_ia32"})",
       "x64",
       {"xx", "1.2.0", "http://h/b/", "2.71.07_x64", "x64"}},
      {R"({"version_fm":"2.71.07_ia32"})", "x64", {"", "", "", "2.71.07_ia32", "ia32"}},
      {R"({"version_fm":"2.71.07_IA32"})", "x64", {"", "", "", "2.71.07_IA32", "x64"}},
      {R"({"version_fm":"2.71.07_x64"})", "ia32", {"", "", "", "2.71.07_x64", "ia32"}},
      {R"({"version":"ia32"})", "x64", {"", "ia32", "", "", "x64"}},
      {R"({"language":null,"version":1.5,"version_fm":true})",
       "x64",
       {"", "1.5", "", "true", "x64"}},
      {"{}", "x64", {"", "", "", "", "x64"}},
      {"null", "x64", {"", "", "", "", "x64"}},
  };
  for (const Case& c : cases) {
    SavedUpdaterGlobals saved;
    TempDir player;
    playerPath = player.path();
    writeFile(player / "config.json", c.config);
    // Every field starts as "before", so a key read as empty visibly overwrites it.
    setLocalState({"before", "before", "before", "before", c.architectureBefore});
    LogCapture log;

    readLanguageArchitectureAndLocalVersions();

    EXPECT_EQ(describe(c.want), describe(currentLocalState())) << c.config;
    // A successful read logs only the reading line.
    EXPECT_EQ(
        std::vector<std::string>{"Lendo arquivo " + (player / "config.json").string() + " ..."},
        log.messages())
        << c.config;
  }
}

TEST(UpdaterReadLocalVersions, UnreadableDocumentThrowsAndKeepsWhatWasNotRead) {
  struct Case {
    std::string what;
    std::string config;  // "-" for no file, "/" for a folder
    LocalState want;     // the globals afterwards, from all "before"
  };
  const LocalState untouched{"before", "before", "before", "before", "x64"};
  // Only failures on the whole document keep every field. An object for s3_url stops the read
  // after language and version were stored, and version_fm, which holds ia32, is never reached, so
  // the architecture stays x64.
  const std::vector<Case> cases = {
      {"missing", "-", untouched},
      {"a folder", "/", untouched},
      {"empty", "", untouched},
      {"not JSON", "version = 1", untouched},
      {"top level array", R"(["version"])", untouched},
      {"top level text", R"("1.2.0")", untouched},
      {"s3_url an object",
       R"({"language":"xx","version":"1.2","s3_url":{},"version_fm":"ia32"})",
       {"xx", "1.2", "before", "before", "x64"}},
  };
  for (const Case& c : cases) {
    SavedUpdaterGlobals saved;
    TempDir player;
    playerPath = player.path();
    if (c.config == "/") {
      std::filesystem::create_directory(player / "config.json");
    } else if (c.config != "-") {
      writeFile(player / "config.json", c.config);
    }
    // Only a missing file or a folder gives the updater's own message and a logged error line;
    // parse and type failures throw the library's text, which is not compared.
    const bool unopenable = c.config == "-" || c.config == "/";
    setLocalState(untouched);
    LogCapture log;

    try {
      readLanguageArchitectureAndLocalVersions();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::exception& e) {
      if (unopenable) {
        EXPECT_STREQ("Erro abrindo config.json", e.what()) << c.what;
      }
    }

    EXPECT_EQ(describe(c.want), describe(currentLocalState())) << c.what;
    std::vector<std::string> logged{"Lendo arquivo " + (player / "config.json").string() + " ..."};
    if (unopenable) logged.push_back("Erro abrindo config.json");
    EXPECT_EQ(logged, log.messages()) << c.what;
  }
}

// Members are built in declaration order, so root_ exists before server_ serves it. They are torn
// down in reverse: the server stops before the root goes, and the saved globals go last.
class UpdaterDecisionTest : public ::testing::Test {
 protected:
  UpdaterDecisionTest() : server_(root_.path()) {}

  std::string versionsUrl() const { return server_.baseUrl() + "tundrix_versions.json"; }
  // Overwrites the single versions file, so each case in a loop replaces the previous answer.
  void publish(const std::string& body) { writeFile(root_ / "tundrix_versions.json", body); }

  SavedUpdaterGlobals saved_;
  TempDir root_;
  NginxServer server_;
};

TEST_F(UpdaterDecisionTest, PlayerByEqualityFileManagerByOccurrence) {
  struct Case {
    std::string local, localFm, body;
    bool player, fm;
  };
  // Worked cases for the player: the match is exact, so a trailing space, 1.2 against 1.2.0 and
  // 1.2.0 against 1.2 all fail. An empty entry matches only an empty local version, and duplicates
  // are harmless. The values of an object are walked like an array, a bare string or null matches
  // nothing, and the number 1.5 matches the text 1.5. For the file manager, an entry need only
  // occur in the local text: 2.71 is found in 12.71.0_ia32, case still counts, an empty entry
  // always matches, and object values count too.
  const std::vector<Case> cases = {
      {"1.2.0", "2.71.07_x64", R"({"version":"1.3","version_fm":"2.72","upgrade":["1.2.0"]})", true,
       false},
      {"1.2.0 ", "", R"({"version":"1.3","version_fm":"2.72","upgrade":["1.2.0"]})", false, false},
      {"1.2", "", R"({"version":"1.3","version_fm":"2.72","upgrade":["1.2.0"]})", false, false},
      {"1.2.0", "", R"({"version":"1.3","version_fm":"2.72","upgrade":["1.2"]})", false, false},
      {"", "", R"({"version":"1.3","version_fm":"2.72","upgrade":[""]})", true, false},
      {"1.2.0", "", R"({"version":"1.3","version_fm":"2.72","upgrade":[""]})", false, false},
      {"1.2.0", "", R"({"version":"1.3","version_fm":"2.72","upgrade":["1.1","1.2.0","1.2.0"]})",
       true, false},
      {"1.2.0", "", R"({"version":"1.3","version_fm":"2.72","upgrade":{"b":"9","a":"1.2.0"}})",
       true, false},
      {"1.2.0", "", R"({"version":"1.3","version_fm":"2.72","upgrade":"1.2.0"})", false, false},
      {"1.2.0", "", R"({"version":"1.3","version_fm":"2.72","upgrade":null})", false, false},
      {"1.5", "", R"({"version":2,"version_fm":"2.72","upgrade":[1.5]})", true, false},
      {"", "2.71.07_x64", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":["2.71.07"]})",
       false, true},
      {"", "2.71.07_x64", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":["2.71"]})", false,
       true},
      {"", "12.71.0_ia32", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":["2.71"]})", false,
       true},
      {"", "2.71.07_x64", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":["2.71.07_X64"]})",
       false, false},
      {"", "", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":[""]})", false, true},
      {"", "2.71.07_x64", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":["9",""]})", false,
       true},
      {"", "", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":["x"]})", false, false},
      {"", "2.71_x64", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":"2.71"})", false,
       false},
      {"", "2.71_x64", R"({"version":"1.3","version_fm":"2.72","upgrade_fm":{"k":"_x64"}})", false,
       true},
      {"1.2.0", "2.71_x64",
       R"({"version":"1.3","version_fm":"2.72","upgrade":["1.2.0"],"upgrade_fm":["2.71","_x64"]})",
       true, true},
      {"1.2.0", "2.71_x64", R"({"version":"1.3","version_fm":"2.72"})", false, false},
  };
  for (const Case& c : cases) {
    publish(c.body);
    localVersion = c.local;
    localVersionFm = c.localFm;
    remoteVersion = "before";
    remoteVersionFm = "before";
    // Each flag starts opposite to the expected answer, so the call must set it either way.
    bool newPlayer = !c.player;
    bool newFm = !c.fm;
    LogCapture log;

    hasNewRemoteVersions(versionsUrl(), newPlayer, newFm);

    const std::string context = "local=\"" + c.local + "\" fm=\"" + c.localFm + "\" " + c.body;
    EXPECT_EQ(c.player, newPlayer) << context;
    EXPECT_EQ(c.fm, newFm) << context;
    // The expected lines reuse the stored remote versions, so they also check that the logged and
    // stored text agree.
    std::vector<std::string> want{"Lendo " + versionsUrl(),
                                  "Remote Player Version: " + remoteVersion,
                                  "Remote FileManager Version: " + remoteVersionFm};
    if (c.player) want.push_back("Versao Player Mais Recente Encontrada, " + remoteVersion);
    if (c.fm) want.push_back("Versao FileManager Mais Recente Encontrada, " + remoteVersionFm);
    if (!c.player && !c.fm) want.push_back("Versoes Locais Mais Recentes");
    EXPECT_EQ(want, log.messages()) << context;
  }
}

TEST_F(UpdaterDecisionTest, RefusesAnUnsafeNewestVersionAndDecidesTheOtherProgram) {
  struct Case {
    std::string body;
    bool player, fm;
    std::vector<std::string> logged;  // the lines after "Lendo <url>"
  };
  const std::string refused = "Versao remota invalida: ";
  const std::string forged = "2026-12-14 10:00:00 - Versao Player Mais Recente Encontrada, 9";
  // Worked cases: a quote in version refuses the player while the file manager is still decided,
  // and a newline in version_fm does the reverse. A backslash and an escape character refuse both
  // and leave the closing line. When no upgrade entry matches, as with 9, the newest version is
  // not checked and no refusal is logged, though the remote lines still show it escaped.
  const std::vector<Case> cases = {
      {R"({"version":"1.3\"","version_fm":"2.72","upgrade":["1.2"],"upgrade_fm":["2.71"]})",
       false,
       true,
       {"Remote Player Version: 1.3\"", "Remote FileManager Version: 2.72", refused + R"("1.3\"")",
        "Versao FileManager Mais Recente Encontrada, 2.72"}},
      {R"({"version":"1.3","version_fm":"2.72\n","upgrade":["1.2"],"upgrade_fm":["2.71"]})",
       true,
       false,
       {"Remote Player Version: 1.3", R"(Remote FileManager Version: 2.72\n)",
        "Versao Player Mais Recente Encontrada, 1.3", refused + R"("2.72\n")"}},
      {R"({"version":"1\\3","version_fm":"\u001b2.72","upgrade":["1.2"],"upgrade_fm":[""]})",
       false,
       false,
       {R"(Remote Player Version: 1\3)", R"(Remote FileManager Version: \u001B2.72)",
        refused + R"("1\\3")", refused + R"("\u001B2.72")", "Versoes Locais Mais Recentes"}},
      {R"({"version":"1.3\t","version_fm":"2.72\"","upgrade":["9"],"upgrade_fm":["9"]})",
       false,
       false,
       {R"(Remote Player Version: 1.3\t)", "Remote FileManager Version: 2.72\"",
        "Versoes Locais Mais Recentes"}},
      // A line break followed by a time stamp, in either newest version, stays on its line.
      {R"({"version":"1.3\n)" + forged + R"(","version_fm":"2.72\r\n)" + forged +
           R"(","upgrade":["1.2"],"upgrade_fm":["2.71"]})",
       false,
       false,
       {R"(Remote Player Version: 1.3\n)" + forged,
        R"(Remote FileManager Version: 2.72\r\n)" + forged, refused + R"("1.3\n)" + forged + "\"",
        refused + R"("2.72\r\n)" + forged + "\"", "Versoes Locais Mais Recentes"}},
      {R"({"version":"1.3\n)" + forged + R"(","version_fm":"2.72\n)" + forged +
           R"(","upgrade":["9"],"upgrade_fm":["9"]})",
       false,
       false,
       {R"(Remote Player Version: 1.3\n)" + forged,
        R"(Remote FileManager Version: 2.72\n)" + forged, "Versoes Locais Mais Recentes"}},
  };
  for (const Case& c : cases) {
    publish(c.body);
    // The local versions 1.2 and 2.71_x64 match the entries 1.2 and 2.71 that most cases publish.
    localVersion = "1.2";
    localVersionFm = "2.71_x64";
    bool newPlayer = !c.player;
    bool newFm = !c.fm;
    LogCapture log;

    hasNewRemoteVersions(versionsUrl(), newPlayer, newFm);

    EXPECT_EQ(c.player, newPlayer) << c.body;
    EXPECT_EQ(c.fm, newFm) << c.body;
    std::vector<std::string> want{"Lendo " + versionsUrl()};
    want.insert(want.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(want, log.messages()) << c.body;
  }
}

TEST_F(UpdaterDecisionTest, StoresTheNewestVersionsAsText) {
  struct Case {
    std::string body, remote, remoteFm;
  };
  // Numbers and booleans are stored as their text, a missing key as empty, and a top-level null
  // like an empty object.
  const std::vector<Case> cases = {
      {R"({"version":"1.3","version_fm":"2.72"})", "1.3", "2.72"},
      {R"({"version":3,"version_fm":false})", "3", "false"},
      {R"({"upgrade":["x"]})", "", ""},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    publish(c.body);
    remoteVersion = "before";
    remoteVersionFm = "before";
    bool newPlayer = true, newFm = true;
    LogCapture log;
    hasNewRemoteVersions(versionsUrl(), newPlayer, newFm);
    EXPECT_EQ(c.remote, remoteVersion) << c.body;
    EXPECT_EQ(c.remoteFm, remoteVersionFm) << c.body;
  }
}

TEST_F(UpdaterDecisionTest, UnusableAnswerThrowsAndDecidesNothing) {
  struct Case {
    std::string what;
    std::string body;  // "-" for no file (404)
    std::vector<std::string> logged;
    std::string error;  // the exception's text; empty: the JSON library's
  };
  const std::string url = versionsUrl();
  // A 404 logs only the connection error, without the reading line. HTML and an empty body log the
  // reading line and the JSON error. A top-level array or a list for version throws the library's
  // error, unlogged.
  const std::vector<Case> cases = {
      {"404", "-", {"Erro conectando a " + url}, "Erro conectando a " + url},
      {"HTML",
       "<html><body>Service Unavailable</body></html>",
       {"Lendo " + url, "Erro lendo tundrix_versions.json"},
       "Erro lendo tundrix_versions.json"},
      {"empty",
       "",
       {"Lendo " + url, "Erro lendo tundrix_versions.json"},
       "Erro lendo tundrix_versions.json"},
      {"top level array", R"(["1.3"])", {"Lendo " + url}, ""},
      {"version a list", R"({"version":["1.3"],"upgrade":[""]})", {"Lendo " + url}, ""},
  };
  for (const Case& c : cases) {
    // The file is removed first, so the 404 case finds none and the others get a fresh body.
    std::filesystem::remove(root_ / "tundrix_versions.json");
    if (c.body != "-") publish(c.body);
    localVersion = "";
    localVersionFm = "";
    remoteVersion = "before";
    remoteVersionFm = "before";
    bool newPlayer = true, newFm = true;
    LogCapture log;
    try {
      hasNewRemoteVersions(url, newPlayer, newFm);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(c.error, e.what()) << c.what;
      }
    }
    // Both flags are reset before the fetch and the remote versions stay as they were, so a failed
    // call decides nothing.
    EXPECT_FALSE(newPlayer) << c.what;
    EXPECT_FALSE(newFm) << c.what;
    EXPECT_EQ("before", remoteVersion) << c.what;
    EXPECT_EQ("before", remoteVersionFm) << c.what;
    EXPECT_EQ(c.logged, log.messages()) << c.what;
  }
}

TEST_F(UpdaterDecisionTest, WrongKindOfEntryKeepsWhatTheWalkDecidedBeforeIt) {
  // The player is decided on 1.2 before the nested array in upgrade_fm throws.
  publish(R"({"version":"1.3","version_fm":"2.72","upgrade":["1.2"],"upgrade_fm":[["2.71"]]})");
  localVersion = "1.2";
  localVersionFm = "2.71_x64";
  bool newPlayer = false, newFm = true;
  LogCapture log;
  EXPECT_ANY_THROW(hasNewRemoteVersions(versionsUrl(), newPlayer, newFm));
  // The throw leaves newPlayer as already set, and newFm as reset to false at the start.
  EXPECT_TRUE(newPlayer);
  EXPECT_FALSE(newFm);
  // The log stops after the player's line, with no file manager line and no closing line.
  EXPECT_EQ((std::vector<std::string>{"Lendo " + versionsUrl(), "Remote Player Version: 1.3",
                                      "Remote FileManager Version: 2.72",
                                      "Versao Player Mais Recente Encontrada, 1.3"}),
            log.messages());
}
