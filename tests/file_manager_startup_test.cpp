// The file manager run as a program in a player folder: start-up, options and configuration.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/logger.h"
#include "tests/support/lock_holder.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

ProgramRun runFileManager(const std::filesystem::path& player,
                          const std::vector<std::string>& args = {}, RunOptions options = {}) {
  options.cwd = player;
  options.timeout = std::chrono::seconds(60);
  return runWithLog(builtProgram("SorvoPlayerFileManager"), args, options,
                    "SorvoPlayerFileManager.log");
}

// The status document the program must have written for a run that ended with `code`.
std::string expectedStatus(int code, const std::string& message, const std::string& key,
                           const std::string& token) {
  return "{\r\n\t\"albumsDownload\" : 0,\r\n\t\"albumsTotal\" : 0,\r\n\t\"filesDownload\" : 0,"
         "\r\n\t\"filesTotal\" : 0,\r\n\t\"instance_key\" : \"" +
         key + "\",\r\n\t\"result\" : " + std::to_string(code) + ",\r\n\t\"resultMessage\" : \"" +
         message +
         "\",\r\n\t\"songsDownload\" : 0,\r\n\t\"songsTotal\" : 0,\r\n\t\"spotsDownload\" : 0,"
         "\r\n\t\"spotsTotal\" : 0,\r\n\t\"state\" : \"sincronizing\",\r\n\t\"timestamp\" : "
         "\"\",\r\n\t\"token\" : \"" +
         token + "\"\r\n}";
}

TEST(FileManagerStartup, MissingConfigEndsWithResultTwoInTheWorkingDirectory) {
  TempDir player;
  const ProgramRun run = runFileManager(player.path());
  EXPECT_NE(0, run.result.exitCode);
  const auto lines = logMessages(run.log);
  ASSERT_GE(lines.size(), 4u) << run.log;
  EXPECT_EQ("Iniciando SorvoPlayerFileManager, versao 2.71.08", lines[0]);
  EXPECT_EQ("Reading instance key based on Hard Drive", lines[1]);
  EXPECT_EQ("Lendo arquivo " + (player.path() / "config.json").string() + " ...", lines[2]);
  EXPECT_EQ("res: 2 , Erro lendo arquivo config.json", lines[3]);
  EXPECT_EQ(run.log, readFile(player / "SorvoPlayerFileManager.tmp"));
  // The instance key is the machine's; compare everything else byte for byte.
  const std::string written = readFile(player / "snapshot_state.json");
  Json::Value doc;
  std::istringstream(written) >> doc;
  EXPECT_EQ(expectedStatus(2, "Erro lendo arquivo config.json", doc["instance_key"].asString(), ""),
            written);
}

// A persistent log at the rolling size, as an earlier version that never rolled leaves it, becomes
// SorvoPlayerFileManager.old.log in place of the one there, whole, and the run's lines start a
// new log; the run log holds the run as before.
TEST(FileManagerStartup, AFullLogBecomesTheOlderOneAndTheRunStartsANewLog) {
  TempDir player;
  const std::filesystem::path log = player / "SorvoPlayerFileManager.log";
  const std::filesystem::path old = player / "SorvoPlayerFileManager.old.log";
  const std::string earlier =
      "2026-12-13 10:00:00 - Iniciando SorvoPlayerFileManager, versao 2.71.07";
  writeFile(log, earlier + "\n");
  std::filesystem::resize_file(log, logRollSize);  // the rest reads as zeros and takes no disk
  writeFile(old, "2026-12-01 10:00:00 - oldest\n");

  const ProgramRun run = runFileManager(player.path());

  EXPECT_NE(0, run.result.exitCode);  // no config.json
  const auto lines = logMessages(run.log);
  ASSERT_FALSE(lines.empty()) << run.result.output;
  EXPECT_EQ("Iniciando SorvoPlayerFileManager, versao 2.71.08", lines.front());
  EXPECT_EQ(run.log, readFile(player / "SorvoPlayerFileManager.tmp"));
  EXPECT_EQ(logRollSize, std::filesystem::file_size(old));
  std::ifstream in(old);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(earlier, first);
}

// Started without a program name, or with one that ends in "/", the program still names its log
// files after itself, in the working folder, and writes nothing beside that folder.
TEST(FileManagerStartup, AnEmptyProgramNameKeepsTheLogsInTheWorkingFolder) {
  for (const std::string name : {"", "/", "/opt/player/"}) {
    TempDir parent;
    const std::filesystem::path player = parent / "player";
    std::filesystem::create_directory(player);
    RunOptions options;
    options.programName = name;

    const ProgramRun run = runFileManager(player, {}, options);

    EXPECT_NE(0, run.result.exitCode) << name;  // no config.json
    const auto lines = logMessages(run.log);
    ASSERT_FALSE(lines.empty()) << name << run.result.output;
    EXPECT_EQ("Iniciando SorvoPlayerFileManager, versao 2.71.08", lines.front()) << name;
    EXPECT_EQ(run.log, readFile(player / "SorvoPlayerFileManager.tmp")) << name;
    std::vector<std::filesystem::path> inThePlayer;
    for (const auto& entry : std::filesystem::directory_iterator(player)) {
      inThePlayer.push_back(entry.path().filename());
    }
    std::sort(inThePlayer.begin(), inThePlayer.end());
    EXPECT_EQ((std::vector<std::filesystem::path>{
                  "SorvoPlayerFileManager.lock", "SorvoPlayerFileManager.log",
                  "SorvoPlayerFileManager.tmp", "snapshot_state.json"}),
              inThePlayer)
        << name;
    std::vector<std::filesystem::path> besideThePlayer;
    for (const auto& entry : std::filesystem::directory_iterator(parent.path())) {
      besideThePlayer.push_back(entry.path());
    }
    EXPECT_EQ(std::vector<std::filesystem::path>{player}, besideThePlayer) << name;
  }
}

// Started by a service with standard descriptors closed, the program still writes each line
// once to each log: no file of its own takes the number of a closed descriptor, where the
// console copy of every line would land.
TEST(FileManagerStartup, ClosedStandardDescriptorsLeaveEachLineOnceInTheLogs) {
  const std::vector<std::vector<int>> cases = {{1}, {0, 1, 2}, {0}, {2}};
  for (const auto& closed : cases) {
    std::string what = "closed:";
    for (const int fd : closed) what += " " + std::to_string(fd);
    TempDir player;
    RunOptions options;
    options.closedDescriptors = closed;

    const ProgramRun run = runFileManager(player.path(), {}, options);

    EXPECT_EQ(1, run.result.exitCode) << what;  // no config.json
    const std::vector<std::string> want = {
        "Iniciando SorvoPlayerFileManager, versao 2.71.08",
        "Reading instance key based on Hard Drive",
        "Lendo arquivo " + (player.path() / "config.json").string() + " ...",
        "res: 2 , Erro lendo arquivo config.json"};
    EXPECT_EQ(want, logMessages(run.log)) << what;
    EXPECT_EQ(want, logMessages(readFile(player / "SorvoPlayerFileManager.tmp"))) << what;
  }
}

TEST(FileManagerStartup, StatusGoesToTheFolderOfDashPWhenConfigIsMissing) {
  TempDir player;
  std::filesystem::create_directory(player / "media");
  const ProgramRun run =
      runFileManager(player.path(), {"-p", "\"" + (player / "media").string() + "\"", "-t", "abc"});
  EXPECT_NE(0, run.result.exitCode);
  EXPECT_TRUE(std::filesystem::exists(player / "media" / "snapshot_state.json"));
  EXPECT_FALSE(std::filesystem::exists(player / "snapshot_state.json"));
  Json::Value doc;
  std::istringstream(readFile(player / "media" / "snapshot_state.json")) >> doc;
  EXPECT_EQ("abc", doc["token"].asString());
}

TEST(FileManagerStartup, UnreadableValuesEndWithResultThree) {
  for (const std::string text : {R"({"s3_url": ["x"]})", "[]", "{ not json"}) {
    TempDir player;
    writeFile(player / "config.json", text);
    const ProgramRun run = runFileManager(player.path());
    EXPECT_NE(0, run.result.exitCode) << text;
    Json::Value doc;
    std::istringstream(readFile(player / "snapshot_state.json")) >> doc;
    EXPECT_EQ(3, doc["result"].asInt()) << text;
    EXPECT_EQ("Erro lendo propriedades do arquivo config.json", doc["resultMessage"].asString());
    EXPECT_NE(std::string::npos,
              run.log.find(" - res: 3 , Erro lendo propriedades do arquivo config.json\n\n"));
  }
}

// A player folder whose config.json names no token: a run ends with result 4 right after it took
// the files folder's lock. Storage is on a closed loopback port: the updater refresh fails at
// once and the run goes on.
void writeConfigWithoutToken(const std::filesystem::path& player) {
  writeFile(player / "config.json", R"({
    "version": "5.0.1", "producer_url": "http://127.0.0.1:9/api/",
    "s3_url": "http://127.0.0.1:9/bucket/", "cache_url": "http://127.0.0.1:9/cache/",
    "mimetype": ".mp3", "files_path": "", "language": "pt", "version_q9": "2.71.07_x64"
  })");
}

TEST(FileManagerStartup, LogsEverySettingAndEndsWithResultFourWithoutToken) {
  TempDir player;
  writeConfigWithoutToken(player.path());
  const ProgramRun run = runFileManager(player.path(), {"-v"});
  EXPECT_NE(0, run.result.exitCode);
  const std::string cwd = player.path().string();
  for (const std::string& want :
       {"directory path : " + cwd, "program path : " + cwd + "/SorvoPlayerFileManager",
        std::string("token : "), std::string("player version : 5.0.1"),
        std::string("producer_url : http://127.0.0.1:9/api/"),
        std::string("s3_url : http://127.0.0.1:9/bucket/"),
        std::string("cache_url : http://127.0.0.1:9/cache/"), std::string("mimetype : .mp3"),
        "files_path : " + cwd + "/files",
        "creating files paths, " + cwd + "/files, " + cwd + "/files/artworks",
        std::string("res: 4 , Token invalido, por favor contate o suporte. Whatapp: ")}) {
    EXPECT_NE(std::string::npos, run.log.find(" - " + want)) << want << "\n" << run.log;
  }
  EXPECT_TRUE(std::filesystem::is_directory(player / "files" / "artworks"));
  Json::Value doc;
  std::istringstream(readFile(player / "files" / "snapshot_state.json")) >> doc;
  EXPECT_EQ(4, doc["result"].asInt());
  EXPECT_EQ("sincronizing", doc["state"].asString());
}

// Another account that holds a lock on a lock path as the runs used to take them (a lock file
// readable by all, or the files folder itself) never stops a run: the run takes owner-only lock
// files of its own and goes on to its end.
TEST(FileManagerStartup, AnotherAccountHoldingAnOldLockNeverStopsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hold a lock as another user";
  namespace fs = std::filesystem;
  const struct {
    std::string what;
    fs::path held;  // relative to the player folder
    bool isFile;
  } cases[] = {
      {"player folder's lock file", "SorvoPlayerFileManager.lock", true},
      {"files folder itself", "files", false},
      {"files folder's lock file", "files/SorvoPlayerFileManager.files.lock", true},
  };
  for (const auto& c : cases) {
    TempDir player;
    fs::permissions(player.path(), fs::perms(0755));
    writeConfigWithoutToken(player.path());
    fs::create_directories(player / "files");
    if (c.isFile) {
      writeFile(player / c.held, "");
      fs::permissions(player / c.held, fs::perms(0644));
    }
    const LockHolder other(player / c.held, 65534);
    ASSERT_TRUE(other.holds()) << c.what;

    const ProgramRun run = runFileManager(player.path());

    EXPECT_EQ(1, run.result.exitCode) << c.what << "\n" << run.log;
    EXPECT_NE(std::string::npos, run.log.find(" - res: 4 , Token invalido")) << c.what;
    EXPECT_EQ(std::string::npos, run.log.find("Outra execucao")) << c.what;
    EXPECT_EQ(std::string::npos, run.log.find("Execucao sem trava")) << c.what;
    for (const char* lock :
         {"SorvoPlayerFileManager.lock", "files/SorvoPlayerFileManager.files.lock"}) {
      EXPECT_EQ(fs::perms(0600), fs::status(player / lock).permissions()) << c.what << lock;
    }
  }
}

// A lock file of another account that the run cannot open is no lock: the run says so and goes
// on to its end.
TEST(FileManagerStartup, ALockFileOfAnotherAccountIsNoLock) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  namespace fs = std::filesystem;
  constexpr uid_t kShopUser = 65534;
  TempDir player;
  writeConfigWithoutToken(player.path());
  const fs::path program = player / "SorvoPlayerFileManager";
  fs::copy_file(builtProgram("SorvoPlayerFileManager"), program);
  for (const auto& entry : fs::recursive_directory_iterator(player.path())) {
    ASSERT_EQ(0, lchown(entry.path().c_str(), kShopUser, kShopUser));
  }
  ASSERT_EQ(0, chown(player.path().c_str(), kShopUser, kShopUser));
  const fs::path lock = player / "SorvoPlayerFileManager.lock";
  writeFile(lock, "");  // root's, owner-only
  fs::permissions(lock, fs::perms(0600));
  RunOptions options;
  options.user = kShopUser;
  options.cwd = player.path();

  const ProgramRun run = runWithLog(program, {}, options, "SorvoPlayerFileManager.log");

  EXPECT_EQ(1, run.result.exitCode) << run.log;
  EXPECT_NE(std::string::npos, run.log.find(" - Execucao sem trava, erro travando " +
                                            lock.string() + ": Permission denied\n"))
      << run.log;
  EXPECT_NE(std::string::npos, run.log.find(" - res: 4 , Token invalido")) << run.log;
}

}  // namespace
