/*
 * Tests the updater refresh against a local test server and temporary program folders. It covers
 * reading config.json with its ia32 rule, deciding an upgrade by substring occurrence in the
 * versions file, refusing unsafe remote versions and failing on unusable answers. It also covers
 * the full download, unpack, install and stamp run under each TMPDIR setting. Cases check files,
 * globals, server requests and exact log lines together. RefreshTest saves the update globals,
 * serves root_ and points s3_url at the server, whose publish writes the files served.
 */
#include "update/refresh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "common/globals.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_test_support.h"
#include "update/install.h"
#include "update/update_settings.h"

namespace fs = std::filesystem;

namespace {

// Carries keys besides version_q9 to show the stamp leaves them intact. version_q9 is last, so the
// install test can find its value by the text before the closing brace.
const char* const kConfig =
    "{\n"
    "  \"language\": \"xx\",\n"
    "  \"version\": \"2.71.07\",\n"
    "  \"version_fm\": \"2.71.07_x64\",\n"
    "  \"version_q9\": \"2.71.07_x64\"\n"
    "}\n";

// Puts `path` in place of every occurrence of the text `folder` in `messages`.
std::vector<std::string> withFolderNamed(std::vector<std::string> messages,
                                         const std::string& folder, const std::string& name) {
  for (std::string& m : messages) {
    // Searching on from at + name.size() skips the inserted text, so a name that contains `folder`
    // cannot loop; an empty `folder` is never searched.
    for (auto at = m.find(folder); !folder.empty() && at != std::string::npos;
         at = m.find(folder, at + name.size())) {
      m.replace(at, folder.size(), name);
    }
  }
  return messages;
}

}  // namespace

TEST(ReadLanguageArchitectureAndLocalVersions, ReadsKeysAndAppliesTheIa32Rule) {
  struct Case {
    std::string config, architectureBefore, language, version, architecture;
  };
  // "IA32" does not count, and an "ia32" architecture survives an "x64" version, because it is
  // only ever set, not cleared. A number is read as its text and a null as empty. The reader
  // accepts comments and a trailing comma, and a null document gives empty strings.
  const std::vector<Case> cases = {
      {R"({"language":"xx","version_q9":"2.71.07_x64"})", "x64", "xx", "2.71.07_x64", "x64"},
      {R"({"version_q9":"2.71.07_ia32"})", "x64", "", "2.71.07_ia32", "ia32"},
      {R"({"version_q9":"2.71.07_IA32"})", "x64", "", "2.71.07_IA32", "x64"},
      {R"({"version_q9":"2.71.07_x64"})", "ia32", "", "2.71.07_x64", "ia32"},
      {R"({"language":null,"version_q9":27})", "x64", "", "27", "x64"},
      {"// comment\n{\"language\": \"pt\",}\n", "x64", "pt", "", "x64"},
      {"null", "x64", "", "", "x64"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "config.json", c.config);
    std::string languageRead = "before", versionRead = "before";
    std::string architectureRead = c.architectureBefore;
    LogCapture log;
    readLanguageArchitectureAndLocalVersions(dir.path(), languageRead, versionRead,
                                             architectureRead);
    EXPECT_EQ(c.language, languageRead) << c.config;
    EXPECT_EQ(c.version, versionRead) << c.config;
    EXPECT_EQ(c.architecture, architectureRead) << c.config;
    // Each successful read logs exactly one line.
    EXPECT_EQ(std::vector<std::string>{"Lendo arquivo " + (dir / "config.json").string() + " ..."},
              log.messages());
  }
}

TEST(ReadLanguageArchitectureAndLocalVersions, UnreadableDocumentThrows) {
  struct Case {
    std::string what;
    std::string config;  // "-" for no file, "/" for a folder
    std::string languageAfter;
  };
  // In the array case the language is assigned before the version throws, so it reads "xx"
  // afterwards while the version keeps "before".
  const std::vector<Case> cases = {
      {"missing", "-", "before"},
      {"a folder", "/", "before"},
      {"empty", "", "before"},
      {"not JSON", "version_q9 = 1", "before"},
      {"top level array", "[1]", "before"},
      {"version an array", R"({"language":"xx","version_q9":["1"]})", "xx"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.config == "/") {
      fs::create_directory(dir / "config.json");
    } else if (c.config != "-") {
      writeFile(dir / "config.json", c.config);
    }
    const bool unopenable = c.config == "-" || c.config == "/";
    std::string languageRead = "before", versionRead = "before", architectureRead = "x64";
    LogCapture log;
    try {
      readLanguageArchitectureAndLocalVersions(dir.path(), languageRead, versionRead,
                                               architectureRead);
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      // Only failures to open have a fixed text; parse errors come from the JSON library.
      if (unopenable) {
        EXPECT_STREQ("Erro abrindo config.json", e.what()) << c.what;
      }
    }
    EXPECT_EQ(c.languageAfter, languageRead) << c.what;
    EXPECT_EQ("before", versionRead) << c.what;
    // A failure to open logs an error line besides the read line; a parse failure logs only the
    // read line.
    const std::size_t wantLines = unopenable ? 2 : 1;
    EXPECT_EQ(wantLines, log.messages().size()) << c.what;
  }
}

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : server_(root_.path()) { s3_url = server_.baseUrl(); }

  std::string url(const std::string& name) const {
    return server_.baseUrl() + "tundrix/new01/" + name;
  }
  void publish(const std::string& name, const std::string& bytes) {
    writeFile(root_ / ("tundrix/new01/" + name), bytes);
  }

  SavedUpdateGlobals saved_;
  TempDir root_;
  NginxServer server_;
  // A program folder for tests that need only one.
  TempDir player_;
};

TEST_F(RefreshTest, DecidesByOccurrenceOfAnUpgradeEntryInTheLocalVersion) {
  struct Case {
    std::string local, body;
    bool due;
    std::string remote;
  };
  // Occurrence is by substring: "2.71" is inside "12.71.0_ia32". Case matters ("_X64"). An empty
  // entry occurs in any version, even an empty one, and an object's values count as entries. A
  // missing, null or string upgrade_q9 decides nothing. Numbers are taken as text, and a missing
  // version_q9 gives an empty remote version.
  const std::vector<Case> cases = {
      {"2.71.07_x64", R"({"version_q9":"2.72","upgrade_q9":["2.71.07"]})", true, "2.72"},
      {"12.71.0_ia32", R"({"version_q9":"2.72","upgrade_q9":["2.70","2.71"]})", true, "2.72"},
      {"2.71.07_x64", R"({"version_q9":"2.72","upgrade_q9":["2.70","2.71.07_X64"]})", false,
       "2.72"},
      {"", R"({"version_q9":"2.72","upgrade_q9":[""]})", true, "2.72"},
      {"", R"({"version_q9":"2.72","upgrade_q9":["2"]})", false, "2.72"},
      {"2.71_x64", R"({"version_q9":"2.72","upgrade_q9":["2.71","_x64",""]})", true, "2.72"},
      {"2.71_x64", R"({"version_q9":"2.72","upgrade_q9":{"b":"9","a":"2.71"}})", true, "2.72"},
      {"2.71_x64", R"({"version_q9":"2.72"})", false, "2.72"},
      {"2.71_x64", R"({"version_q9":"2.72","upgrade_q9":null})", false, "2.72"},
      {"2.71_x64", R"({"version_q9":"2.72","upgrade_q9":"2.71"})", false, "2.72"},
      {"2.71_x64", R"({"version_q9":3,"upgrade_q9":[2]})", true, "3"},
      {"2.71_x64", R"({"upgrade_q9":["2.71"]})", true, ""},
      {"2.71_x64", "null", false, ""},
  };
  for (const Case& c : cases) {
    publish("tundrix_versions.json", c.body);
    localVersionQ9 = c.local;
    // "before" shows that remoteVersionQ9 is overwritten on every answer.
    remoteVersionQ9 = "before";
    // Starts opposite to the expected result, so only a write by the call can pass.
    bool newQ9 = !c.due;
    LogCapture log;
    hasNewRemoteVersions(url("tundrix_versions.json"), newQ9);
    EXPECT_EQ(c.due, newQ9) << c.local << " " << c.body;
    EXPECT_EQ(c.remote, remoteVersionQ9) << c.body;
    const std::string verdict = c.due ? "Versao updateq9 Mais Recente Encontrada, " + c.remote
                                      : "Versao updateq9 Local Mais Recente \n";
    EXPECT_EQ((std::vector<std::string>{"Lendo " + url("tundrix_versions.json"),
                                        "Remote updateq9 Version: " + c.remote, verdict}),
              log.messages())
        << c.body;
  }
}

TEST_F(RefreshTest, RefusesAnUnsafeRemoteVersionWhereItDecides) {
  struct Case {
    std::string body;
    std::string remote;   // the stored newest version
    std::string shown;    // as "Remote updateq9 Version: " shows it: on one line
    std::string refusal;  // the logged refusal, empty for none
    bool due;
  };
  const std::string refused = "Versao remota invalida: ";
  const std::vector<Case> cases = {
      {R"({"version_q9":"2.72\"","upgrade_q9":["2.71"]})", "2.72\"", "2.72\"",
       refused + R"("2.72\"")", false},
      {R"({"version_q9":"2.72\\x","upgrade_q9":["2.71"]})", "2.72\\x", "2.72\\x",
       refused + R"("2.72\\x")", false},
      {R"({"version_q9":"2.72\n","upgrade_q9":["2.71"]})", "2.72\n", R"(2.72\n)",
       refused + R"("2.72\n")", false},
      {R"({"version_q9":"\t2.72\r","upgrade_q9":[""]})", "\t2.72\r", R"(\t2.72\r)",
       refused + R"("\t2.72\r")", false},
      {R"({"version_q9":"2.72\u0001\u001f","upgrade_q9":["2.71"]})", "2.72\x01\x1f",
       R"(2.72\u0001\u001F)", refused + R"("2.72\u0001\u001F")", false},
      {R"({"version_q9":"2.72\u0000","upgrade_q9":["2.71"]})", std::string("2.72\0", 5),
       R"(2.72\u0000)", refused + R"("2.72\u0000")", false},
      // A line break followed by a time stamp would pass for a line of the program's own.
      {R"({"version_q9":"2.72\n2026-12-14 10:00:00 - Versao updateq9 Mais Recente Encontrada, 9",)"
       R"("upgrade_q9":["2.71"]})",
       "2.72\n2026-12-14 10:00:00 - Versao updateq9 Mais Recente Encontrada, 9",
       R"(2.72\n2026-12-14 10:00:00 - Versao updateq9 Mais Recente Encontrada, 9)",
       refused + R"("2.72\n2026-12-14 10:00:00 - Versao updateq9 Mais Recente Encontrada, 9")",
       false},
      // Only a version that would be installed is judged; each is shown on one line.
      {R"({"version_q9":"2.72\"","upgrade_q9":["2.70"]})", "2.72\"", "2.72\"", "", false},
      {R"({"version_q9":"2.72\r\n2026-12-14 10:00:00 - x","upgrade_q9":["2.70"]})",
       "2.72\r\n2026-12-14 10:00:00 - x", R"(2.72\r\n2026-12-14 10:00:00 - x)", "", false},
      {R"({"version_q9":"2.72-\u00e9\u007f","upgrade_q9":["2.71"]})", "2.72-\xc3\xa9\x7f",
       "2.72-\xc3\xa9\x7f", "", true},
  };
  for (const Case& c : cases) {
    publish("tundrix_versions.json", c.body);
    // Against this local version, an entry "2.71" makes the upgrade due and "2.70" does not.
    localVersionQ9 = "2.71_x64";
    bool newQ9 = !c.due;
    LogCapture log;
    hasNewRemoteVersions(url("tundrix_versions.json"), newQ9);
    EXPECT_EQ(c.due, newQ9) << c.body;
    EXPECT_EQ(c.remote, remoteVersionQ9) << c.body;
    std::vector<std::string> want{"Lendo " + url("tundrix_versions.json"),
                                  "Remote updateq9 Version: " + c.shown};
    // The refusal, if any, sits between the "Remote" line and the verdict.
    if (!c.refusal.empty()) want.push_back(c.refusal);
    want.push_back(c.due ? "Versao updateq9 Mais Recente Encontrada, " + c.remote
                         : "Versao updateq9 Local Mais Recente \n");
    EXPECT_EQ(want, log.messages()) << c.body;
  }
}

TEST_F(RefreshTest, UnusableVersionsAnswerThrowsAndDecidesNothing) {
  struct Case {
    std::string what;
    std::string body;  // "-" for no file (404)
    std::vector<std::string> logged;
  };
  const std::string versions = url("tundrix_versions.json");
  // A 404 fails before the "Lendo" line. HTML and empty bodies fail parsing. An array version_q9
  // throws from the JSON library after the read, with no error line of its own.
  const std::vector<Case> cases = {
      {"404", "-", {"Erro conectando a " + versions}},
      {"HTML",
       "<html><body>Service Unavailable</body></html>",
       {"Lendo " + versions, "Erro lendo tundrix_versions.json"}},
      {"empty", "", {"Lendo " + versions, "Erro lendo tundrix_versions.json"}},
      {"list as version", R"({"version_q9":["2.72"],"upgrade_q9":[""]})", {"Lendo " + versions}},
  };
  for (const Case& c : cases) {
    // Removed first, so the 404 case has no file left over from the previous case.
    std::filesystem::remove(root_ / "tundrix/new01/tundrix_versions.json");
    if (c.body != "-") publish("tundrix_versions.json", c.body);
    localVersionQ9 = "2.71_x64";
    remoteVersionQ9 = "before";
    bool newQ9 = true;
    LogCapture log;
    EXPECT_ANY_THROW(hasNewRemoteVersions(versions, newQ9)) << c.what;
    // newQ9 is cleared at the very start of the call, and remoteVersionQ9 keeps "before", so a
    // failure leaves no partial decision.
    EXPECT_FALSE(newQ9) << c.what;
    EXPECT_EQ("before", remoteVersionQ9) << c.what;
    EXPECT_EQ(c.logged, log.messages()) << c.what;
  }
}

TEST_F(RefreshTest, InstallsTheUpdaterPackageAndStampsItsVersion) {
  // TMPDIR names the folder for the package folder only where it is a folder we may write in;
  // otherwise the package folder is made under /tmp.
  enum class Tmpdir { Folder, Unset, Empty, Missing, File, ReadOnly };
  struct Case {
    std::string local, architecture;
    Tmpdir tmpdir;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"2.71.07_x64", "x64", Tmpdir::Folder, "TMPDIR a writable folder"},
      {"2.71.07_ia32", "ia32", Tmpdir::Folder, "ia32, TMPDIR a writable folder"},
      {"2.71.07_x64", "x64", Tmpdir::Unset, "TMPDIR unset"},
      {"2.71.07_x64", "x64", Tmpdir::Empty, "TMPDIR empty"},
      {"2.71.07_x64", "x64", Tmpdir::Missing, "TMPDIR a folder that does not exist"},
      {"2.71.07_x64", "x64", Tmpdir::File, "TMPDIR a file"},
      {"2.71.07_x64", "x64", Tmpdir::ReadOnly, "TMPDIR a folder we may not write in"},
  };
  for (const Case& c : cases) {
    const std::string& what = c.what;
    // access() lets root write in any folder: a read-only TMPDIR is one only for other users.
    if (c.tmpdir == Tmpdir::ReadOnly && geteuid() == 0) continue;
    TempDir temp;
    std::optional<std::string> tmpdir = temp.path().string();
    fs::path wantTemp = temp.path();
    // Every setting except a writable folder expects the workspace under /tmp.
    if (c.tmpdir != Tmpdir::Folder) wantTemp = "/tmp";
    if (c.tmpdir == Tmpdir::Unset) tmpdir.reset();
    if (c.tmpdir == Tmpdir::Empty) tmpdir = "";
    if (c.tmpdir == Tmpdir::Missing) tmpdir = (temp / "missing").string();
    if (c.tmpdir == Tmpdir::File) {
      writeFile(temp / "a-file", "x");
      tmpdir = (temp / "a-file").string();
    }
    // 0500 lets the test read and enter the folder but not create anything in it.
    if (c.tmpdir == Tmpdir::ReadOnly) fs::permissions(temp.path(), fs::perms(0500));
    SavedUpdateGlobals saved;
    TempDir player;
    std::string config = kConfig;
    // Replaces the version_q9 value, found by the text before the closing brace, with the case's
    // local version; 11 is the length of "2.71.07_x64".
    config.replace(config.find("2.71.07_x64\"\n}"), 11, c.local);
    writeFile(player / "config.json", config);
    writeFile(player / "updateq9.exe", "old updater");
    writeFile(player / "SorvoPlayer.exe", "player");
    const std::string package = "updateq9_" + c.architecture + ".zip";
    publish("tundrix_versions.json", R"({"version_q9":"2.72","upgrade_q9":["2.71"]})");
    TempDir build;
    makeZip(build / "p.zip", {{"updateq9.exe", "new updater", ZipMethod::Deflate},
                              {"helper.dll", std::string(300000, 'h'), ZipMethod::Bzip2}});
    publish(package, readFile(build / "p.zip"));
    // Cleared so that the request count below covers only this run.
    server_.clearRequests();
    LogCapture log;

    {
      // TMPDIR holds the case's value, or is absent, only around the refresh.
      const ScopedEnv env("TMPDIR", tmpdir);
      updateq9exe(player.path());
    }
    // Restores write access so TempDir can remove the folder after the read-only case too.
    fs::permissions(temp.path(), fs::perms(0700));

    std::string stamped = config;
    // The stamp replaces the version_q9 value, the last occurrence of the local version, and the
    // rewritten file has CRLF line ends.
    stamped.replace(stamped.rfind(c.local), c.local.size(), "2.72_" + c.architecture);
    replace_all(stamped, "\n", "\r\n");
    EXPECT_EQ(stamped, readFile(player / "config.json")) << what;
    EXPECT_EQ("new updater", readFile(player / "updateq9.exe"));
    EXPECT_EQ(std::string(300000, 'h'), readFile(player / "helper.dll"));
    EXPECT_EQ(
        (std::vector<std::string>{"SorvoPlayer.exe", "config.json", "helper.dll", "updateq9.exe"}),
        listFolder(player.path()));
    EXPECT_EQ(c.architecture, architecture);
    EXPECT_EQ("xx", language);

    const std::vector<std::string> messages = log.messages();
    ASSERT_GT(messages.size(), 8u) << what;
    const std::string decompressing = "Decompressing ";
    ASSERT_EQ(0u, messages[8].find(decompressing)) << what << ": " << messages[8];
    // messages[8] is the "Decompressing" line: its path's parent is the workspace, and the
    // workspace's parent must be the chosen temporary folder.
    const fs::path workspace = fs::path(messages[8].substr(decompressing.size())).parent_path();
    EXPECT_EQ(wantTemp, workspace.parent_path()) << what;
    EXPECT_EQ(0u, workspace.filename().string().find("sorvo-update-")) << workspace;
    // The workspace is gone once the refresh returns.
    EXPECT_FALSE(fs::exists(workspace)) << what;
    const std::string p = player.path().string();
    // The random workspace path is replaced by "<ws>" so the whole sequence can be compared at
    // once.
    EXPECT_EQ((std::vector<std::string>{
                  "Checking update for updateq9.exe ...",
                  "Lendo arquivo " + p + "/config.json ...",
                  "Local updateq9 Version: " + c.local,
                  "Lendo " + url("tundrix_versions.json"),
                  "Remote updateq9 Version: 2.72",
                  "Versao updateq9 Mais Recente Encontrada, 2.72",
                  "Fazendo Download da url: " + url(package),
                  "Download concluido com sucesso",
                  "Decompressing <ws>/" + package,
                  "<ws>/" + package + " decompressed.",
                  "replacing program files ...",
                  "<ws>/updateq9.exe => " + p + "/updateq9.exe",
                  "Removing temporary file updateq9.exe ...",
                  "<ws>/helper.dll => " + p + "/helper.dll",
                  "Removing temporary file helper.dll ...",
                  "Updating version in config.json",
                  "Version 2.72_" + c.architecture + " in config.json updated",
                  "New updateq9 updated ! \n",
              }),
              withFolderNamed(messages, workspace.string(), "<ws>"))
        << what;
    const auto requests = server_.requests();
    // Two requests: the versions file, then the package.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/tundrix/new01/" + package, requests[1].uri);
  }
}

// The entry "" is due for any local version; an archive without entries installs nothing, yet the
// version is still stamped.
TEST_F(RefreshTest, PackageWithoutEntriesStillStamps) {
  writeFile(player_ / "config.json", kConfig);
  publish("tundrix_versions.json", R"({"version_q9":"2.72","upgrade_q9":[""]})");
  publish("updateq9_x64.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  updateq9exe(player_.path());
  EXPECT_NE(std::string::npos, readFile(player_ / "config.json").find("\"2.72_x64\""));
  EXPECT_EQ(std::vector<std::string>{"config.json"}, listFolder(player_.path()));
}

// A refused version is not stamped, so the next run asks again and refuses again, and the package
// is never requested.
TEST_F(RefreshTest, UnsafeRemoteVersionInstallsNothingRunAfterRun) {
  writeFile(player_ / "config.json", kConfig);
  writeFile(player_ / "updateq9.exe", "old updater");
  publish("tundrix_versions.json", R"({"version_q9":"2.72\"","upgrade_q9":["2.71"]})");
  TempDir build;
  makeZip(build / "p.zip", {{"updateq9.exe", "new updater"}});
  publish("updateq9_x64.zip", readFile(build / "p.zip"));
  for (int run = 1; run <= 2; ++run) {
    server_.clearRequests();
    LogCapture log;
    updateq9exe(player_.path());
    EXPECT_EQ(kConfig, readFile(player_ / "config.json")) << run;
    EXPECT_EQ("old updater", readFile(player_ / "updateq9.exe")) << run;
    EXPECT_EQ((std::vector<std::string>{"config.json", "updateq9.exe"}),
              listFolder(player_.path()));
    EXPECT_EQ(1u, server_.requests().size()) << run;
    const std::vector<std::string> messages = log.messages();
    // Seven lines: the check, the config read, the local version, the versions read, the remote
    // version, the refusal and the verdict.
    ASSERT_EQ(7u, messages.size()) << run;
    EXPECT_EQ("Remote updateq9 Version: 2.72\"", messages[4]);
    EXPECT_EQ(R"(Versao remota invalida: "2.72\"")", messages[5]);
    EXPECT_EQ("Versao updateq9 Local Mais Recente \n", messages[6]);
  }
}

TEST_F(RefreshTest, NothingDueChangesNothing) {
  writeFile(player_ / "config.json", kConfig);
  publish("tundrix_versions.json", R"({"version_q9":"2.72","upgrade_q9":["2.70"]})");
  LogCapture log;
  updateq9exe(player_.path());
  EXPECT_EQ(kConfig, readFile(player_ / "config.json"));
  // Six lines, ending at the verdict; only the versions file is requested.
  ASSERT_EQ(6u, log.messages().size());
  EXPECT_EQ("Versao updateq9 Local Mais Recente \n", log.messages().back());
  EXPECT_EQ(1u, server_.requests().size());
}

TEST_F(RefreshTest, FailureIsLoggedAndChangesNothing) {
  struct Case {
    std::string what;
    bool config;
    std::string versions;  // "-" for none
    std::vector<ZipItem> zip;
    std::string package;  // raw package bytes when `zip` is empty; "-" for none
    std::string error;    // start of the failure's text
  };
  const std::string due = R"({"version_q9":"2.72","upgrade_q9":["2.71"]})";
  // One case per stage that can fail: config, versions file, download, archive opening and
  // entry-name checks.
  const std::vector<Case> cases = {
      {"config.json missing", false, due, {}, "-", "Erro abrindo config.json"},
      {"no versions file", true, "-", {}, "-", "Erro conectando a " + url("tundrix_versions.json")},
      {"no package",
       true,
       due,
       {},
       "-",
       "Erro no download de arquivos, url: " + url("updateq9_x64.zip")},
      {"package not a zip", true, due, {}, "<html>oops</html>", "Erro abrindo pacote "},
      {"entry with a folder part",
       true,
       due,
       {{"updateq9.exe", "new"}, {"../config.json", "{}"}},
       "",
       "Erro descompactando "},
  };
  for (const Case& c : cases) {
    TempDir player;
    if (c.config) writeFile(player / "config.json", kConfig);
    writeFile(player / "updateq9.exe", "old updater");
    // The whole served tree is removed so that each case serves only what it publishes.
    fs::remove_all(root_ / "tundrix");
    if (c.versions != "-") publish("tundrix_versions.json", c.versions);
    if (!c.zip.empty()) {
      TempDir build;
      makeZip(build / "p.zip", c.zip);
      publish("updateq9_x64.zip", readFile(build / "p.zip"));
    } else if (c.package != "-") {
      publish("updateq9_x64.zip", c.package);
    }
    const std::vector<std::string> before = listFolder(player.path());
    LogCapture log;

    updateq9exe(player.path());

    // Nothing is added to, removed from or changed in the program folder.
    EXPECT_EQ(before, listFolder(player.path())) << c.what;
    if (c.config) {
      EXPECT_EQ(kConfig, readFile(player / "config.json")) << c.what;
    }
    EXPECT_EQ("old updater", readFile(player / "updateq9.exe")) << c.what;
    const std::vector<std::string> messages = log.messages();
    ASSERT_GE(messages.size(), 2u) << c.what;
    // The failing step logs its error, then the refresh's catch logs the same text followed by two
    // line breaks, so the last two lines pair up.
    const std::string& failure = messages[messages.size() - 2];
    EXPECT_EQ(0u, failure.find(c.error)) << c.what << ": " << failure;
    EXPECT_EQ(failure + "\n\n", messages.back()) << c.what;
  }
}
