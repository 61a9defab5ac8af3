// The updater run as a program in a player folder, against nginx serving the update folder. The
// updater stops every process named SorvoPlayer or SorvoPlayerFileManager on the machine, so
// these tests run alone (RUN_SERIAL); the processes they start are stopped by their own ids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "platform/platform.h"
#include "tests/support/fixture_server.h"
#include "tests/support/lock_holder.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kConfig =
    "{\n"
    "  \"language\": \"xx\",\n"
    "  \"version\": \"2.71.07\",\n"
    "  \"s3_url\": \"@S3@\",\n"
    "  \"version_fm\": \"2.71.07_x64\",\n"
    "  \"version_q9\": \"2.71.07_x64\",\n"
    "  \"token\": \"abc\"\n"
    "}\n";

const char* const kNothingDue =
    R"({"version":"2.72","upgrade":["2.70"],"version_fm":"2.72.01","upgrade_fm":["2.70"]})";
const char* const kFileManagerDue =
    R"({"version":"2.72","upgrade":["2.70"],"version_fm":"2.72.01","upgrade_fm":["2.71.07"]})";
const char* const kPlayerDue =
    R"({"version":"2.72","upgrade":["2.71.07"],"version_fm":"2.72.01","upgrade_fm":["2.70"]})";
const char* const kBothDue =
    R"({"version":"2.72","upgrade":["2.71.07"],"version_fm":"2.72.01","upgrade_fm":["2.71"]})";

const char* const kFileManagerPackage = "SorvoPlayerFileManager_x64.zip";
const char* const kPlayerPackage = "app_xx.zip";

// Puts "<ws>" in place of the package folder, named by the first "Decompressing " line.
std::vector<std::string> withWorkspaceNamed(std::vector<std::string> lines) {
  const std::string decompressing = "Decompressing ";
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(decompressing, 0) == 0;
  });
  if (it == lines.end()) return lines;
  const std::string folder = fs::path(it->substr(decompressing.size())).parent_path().string();
  for (std::string& l : lines) {
    for (auto at = l.find(folder); at != std::string::npos; at = l.find(folder, at)) {
      l.replace(at, folder.size(), "<ws>");
    }
  }
  return lines;
}

long countOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Index of the first `line` in `lines`, or -1.
long indexOf(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  UpdaterProgramTest() : server_(storage_.path()), player_dir_(fs::canonical(player_.path())) {
    fs::create_directories(player_ / "resources");
    // The stand-in player notes the signals it ignores, then that it ran in the player folder.
    writeFile(player_ / "SorvoPlayer",
              "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > player-sigign\n"
              "pwd > player-started.tmp && mv player-started.tmp player-started\n");
    fs::permissions(player_ / "SorvoPlayer", fs::perms::owner_all);
    writeFile(player_ / "SorvoPlayerFileManager", "old file manager");
    writeFile(player_ / "resources" / "app.asar", "old app");
  }

  std::string config() const {
    std::string text = kConfig;
    text.replace(text.find("@S3@"), 4, server_.baseUrl());
    return text;
  }
  // config.json as a run leaves it that stamped the player's version 2.72 (`player`) and the
  // file manager's 2.72.01_x64 (`fileManager`): CR LF line ends, every other line as it was.
  std::string stampedConfig(bool player, bool fileManager) const {
    std::string text = config();
    if (player) text.replace(text.find("\"version\": \"2.71.07\""), 20, "\"version\": \"2.72\"");
    if (fileManager) {
      text.replace(text.find("\"version_fm\": \"2.71.07_x64\""), 27,
                   "\"version_fm\": \"2.72.01_x64\"");
    }
    return std::regex_replace(text, std::regex("\n"), "\r\n");
  }
  std::string url(const std::string& name) const {
    return server_.baseUrl() + "tundrix/new01/" + name;
  }
  void publish(const std::string& name, const std::string& bytes) {
    writeFile(storage_ / ("tundrix/new01/" + name), bytes);
  }

  // Publishes a zip made by the zip tool, holding `items` (name, content) in order; a name may
  // climb out of the package ("../x").
  void publishZip(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& items) {
    TempDir build;
    const fs::path root = build / "in" / "root";
    std::vector<std::string> argv{"/usr/bin/zip", "-q", "-X", (build / "p.zip").string()};
    for (const auto& [entry, content] : items) {
      writeFile(root / entry, content);
      argv.push_back(entry);
    }
    RunOptions options;
    options.cwd = root;
    const RunResult made = runProgram(argv, options);
    ASSERT_EQ(0, made.exitCode) << made.output;
    publish(name, readFile(build / "p.zip"));
  }

  ProgramRun runUpdater(const std::vector<std::string>& args = {}, RunOptions options = {}) {
    options.cwd = player_.path();
    return runWithLog(builtProgram("updateq9"), args, options, "updateq9.log", LogFile::Optional);
  }

  // Runs the updater once more in the same player folder, its log and the player's mark of the
  // run before taken away.
  ProgramRun runUpdaterAgain(RunOptions options) {
    fs::remove(player_ / "updateq9.log");
    fs::remove(player_ / "player-started");
    return runUpdater({}, options);
  }

  // The log of a run with config() that finds nothing due.
  std::vector<std::string> nothingDueLines() const {
    std::vector<std::string> lines = openingLines("2.72", "2.72.01");
    lines.push_back("Versoes Locais Mais Recentes");
    lines.push_back("Executing SorvoPlayer.exe");
    return lines;
  }

  // True once the stand-in player has run in the player folder (it writes that folder's path).
  bool playerStarted() {
    const fs::path marker = player_ / "player-started";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(marker) && readFile(marker) == player_dir_.string() + "\n";
  }

  // A running process whose executable is named SorvoPlayerFileManager (a copy of sleep, in a
  // folder of its own), listed by the system under that name before this returns.
  std::unique_ptr<ChildProcess> startFakeFileManager() {
    const fs::path exe = tools_ / "SorvoPlayerFileManager";
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{exe.string(), "300"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto processes = listProcesses();
      if (std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) {
            return p.pid == static_cast<std::uint32_t>(child->pid()) &&
                   p.exeFile == "SorvoPlayerFileManager";
          })) {
        return child;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the fake file manager was not listed in time";
    return child;
  }

  // The log lines of a run up to the decision, for the configuration above.
  std::vector<std::string> openingLines(const std::string& remote,
                                        const std::string& remoteFm) const {
    return {"Iniciando updateq9 versao 2.71.07",
            "path: " + player_dir_.string(),
            "Lendo arquivo " + (player_dir_ / "config.json").string() + " ...",
            "Local Player Version: 2.71.07 Language: xx",
            "Local FileManager Version: 2.71.07_x64",
            "s3_url: " + server_.baseUrl(),
            "Lendo " + url("tundrix_versions.json"),
            "Remote Player Version: " + remote,
            "Remote FileManager Version: " + remoteFm};
  }

  std::vector<std::string> requestedUris() const {
    std::vector<std::string> uris;
    for (const NginxRequest& r : server_.requests()) uris.push_back(r.uri);
    return uris;
  }

  TempDir storage_;
  NginxServer server_;
  TempDir player_;
  fs::path player_dir_;  // the player folder as the program sees it
  TempDir tools_;
};

TEST_F(UpdaterProgramTest, NothingToUpdateStartsThePlayerAndChangesNothing) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kNothingDue);

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_EQ(nothingDueLines(), logMessages(run.log));
  EXPECT_EQ(run.log, run.result.output);
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(config(), readFile(player_ / "config.json"));
  EXPECT_EQ(std::vector<std::string>{"/tundrix/new01/tundrix_versions.json"}, requestedUris());
}

// A persistent log at the rolling size, as an earlier version that never rolled leaves it, becomes
// updateq9.old.log in place of the one there, whole, and the run's lines start a new log.
TEST_F(UpdaterProgramTest, AFullLogBecomesTheOlderOneAndTheRunStartsANewLog) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kNothingDue);
  const fs::path log = player_ / "updateq9.log";
  const fs::path old = player_ / "updateq9.old.log";
  const std::string earlier = "2026-12-13 10:00:00 - Iniciando updateq9 versao 2.71.06";
  writeFile(log, earlier + "\n");
  fs::resize_file(log, logRollSize);  // the rest reads as zeros and takes no disk
  writeFile(old, "2026-12-01 10:00:00 - oldest\n");

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_EQ(nothingDueLines(), logMessages(run.log));
  EXPECT_EQ(run.log, run.result.output);
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(logRollSize, fs::file_size(old));
  std::ifstream in(old);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(earlier, first);
}

// A console reader that has gone ends nothing: the update and the restart complete, the log is
// whole, and the started player has SIGPIPE at its default action again.
TEST_F(UpdaterProgramTest, ConsoleReaderThatHasGoneEndsNothing) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kPlayerDue);
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}});
  RunOptions options;
  options.outputReaderGone = true;

  const ProgramRun run = runUpdater({}, options);

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ("new app", readFile(player_ / "resources" / "app.asar"));
  const std::vector<std::string> lines = logMessages(run.log);
  ASSERT_GE(lines.size(), 3u) << run.log;
  EXPECT_EQ(openingLines("2.72", "2.72.01").front(), lines.front());
  EXPECT_EQ((std::vector<std::string>{"Version 2.72 in config.json updated",
                                      "Executing SorvoPlayer.exe"}),
            std::vector<std::string>(lines.end() - 2, lines.end()));
  const std::uint64_t ignored = std::stoull(readFile(player_ / "player-sigign"), nullptr, 16);
  EXPECT_EQ(0u, ignored & (std::uint64_t{1} << (SIGPIPE - 1))) << std::hex << ignored;
}

// Started by a service with standard descriptors closed, the updater still writes each line
// once to its log, and still starts the player.
TEST_F(UpdaterProgramTest, ClosedStandardDescriptorsLeaveEachLineOnceInTheLog) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kNothingDue);
  const std::vector<std::vector<int>> cases = {{1}, {0, 1, 2}, {0}, {2}};
  for (const auto& closed : cases) {
    std::string what = "closed:";
    for (const int fd : closed) what += " " + std::to_string(fd);
    RunOptions options;
    options.closedDescriptors = closed;

    const ProgramRun run = runUpdaterAgain(options);

    EXPECT_EQ(0, run.result.exitCode) << what;
    EXPECT_EQ(nothingDueLines(), logMessages(run.log)) << what;
    EXPECT_TRUE(playerStarted()) << what;
  }
}

// Started without a program name, or with one that ends in "/", the updater still logs to
// updateq9.log in the player folder.
TEST_F(UpdaterProgramTest, AnEmptyProgramNameStillLogsToUpdateq9Log) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kNothingDue);
  for (const std::string programName : {"", "/", "bin/"}) {
    RunOptions options;
    options.programName = programName;

    const ProgramRun run = runUpdaterAgain(options);

    EXPECT_EQ(0, run.result.exitCode) << programName;
    EXPECT_TRUE(playerStarted()) << programName;
    EXPECT_EQ(nothingDueLines(), logMessages(run.log)) << programName;
    for (const auto& entry : fs::directory_iterator(player_.path())) {
      const fs::path name = entry.path().filename();
      EXPECT_TRUE(name.extension() != ".log" || name == "updateq9.log") << name;
      EXPECT_NE(".log", name) << programName;
    }
  }
}

TEST_F(UpdaterProgramTest, FileManagerUpdateStopsTheRunningFileManagerAndStampsVersionFm) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kFileManagerDue);
  publishZip(kFileManagerPackage,
             {{"SorvoPlayerFileManager", "new file manager"}, {"fm-helper.dll", "helper"}});
  auto fileManager = startFakeFileManager();
  const std::string id = std::to_string(fileManager->pid());

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_EQ(128 + SIGKILL, fileManager->wait());
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ("new file manager", readFile(player_ / "SorvoPlayerFileManager"));
  EXPECT_EQ("helper", readFile(player_ / "fm-helper.dll"));
  EXPECT_EQ("old app", readFile(player_ / "resources" / "app.asar"));
  const std::string stamped = stampedConfig(false, true);
  EXPECT_EQ(stamped, readFile(player_ / "config.json"));

  const std::string p = player_dir_.string();
  std::vector<std::string> want = openingLines("2.72", "2.72.01");
  const std::vector<std::string> rest = {
      "Versao FileManager Mais Recente Encontrada, 2.72.01",
      "Fazendo Download da url: " + url(kFileManagerPackage),
      "Download concluido com sucesso",
      "Decompressing <ws>/" + std::string(kFileManagerPackage),
      "<ws>/" + std::string(kFileManagerPackage) + " decompressed.",
      "Searching for process SorvoPlayer.exe",
      "Process SorvoPlayer.exe Not Found",
      "Searching for process SorvoPlayerFileManager.exe",
      "Process Found SorvoPlayerFileManager.exe",
      "ProcessId " + id,
      "Terminating process SorvoPlayerFileManager.exe",
      "ProcessId " + id + " terminated.",
      "Process SorvoPlayerFileManager.exe Found",
      "replacing program files ...",
      "<ws>/SorvoPlayerFileManager => " + p + "/SorvoPlayerFileManager",
      "Removing temporary file SorvoPlayerFileManager ...",
      "<ws>/fm-helper.dll => " + p + "/fm-helper.dll",
      "Removing temporary file fm-helper.dll ...",
      "New FileManager updated !",
      "Updating version in config.json",
      "Version 2.72.01_x64 in config.json updated",
      "Executing SorvoPlayer.exe",
  };
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(want, withWorkspaceNamed(logMessages(run.log)));
}

TEST_F(UpdaterProgramTest, FileManagerInstalledByAnUpdateStillRuns) {
  // The installed file manager's own run: its web API answers 404, which ends it with result 5.
  std::string withApi = config();
  withApi.replace(withApi.find("  \"token\""), 0,
                  "  \"producer_url\": \"" + server_.baseUrl() + "api/\",\n");
  writeFile(player_ / "config.json", withApi);
  publish("tundrix_versions.json", kFileManagerDue);
  fs::permissions(player_ / "SorvoPlayerFileManager", fs::perms(0755));
  const TempDir build;  // the real program, packed by the zip tool with its mode
  fs::copy_file(builtProgram("SorvoPlayerFileManager"), build / "SorvoPlayerFileManager");
  RunOptions zipOptions;
  zipOptions.cwd = build.path();
  const RunResult zip =
      runProgram({"/usr/bin/zip", "-q", "-X", (build / "p.zip").string(), "SorvoPlayerFileManager"},
                 zipOptions);
  ASSERT_EQ(0, zip.exitCode) << zip.output;
  publish(kFileManagerPackage, readFile(build / "p.zip"));

  const ProgramRun update = runUpdater();
  ASSERT_EQ(0, update.result.exitCode);
  ASSERT_GE(indexOf(logMessages(update.log), "New FileManager updated !"), 0) << update.log;
  EXPECT_EQ(fs::perms(0755), fs::status(player_ / "SorvoPlayerFileManager").permissions());

  RunOptions options;
  options.cwd = player_.path();
  const RunResult run = runProgram({(player_dir_ / "SorvoPlayerFileManager").string()}, options);
  EXPECT_EQ(1, run.exitCode) << run.output;
  ASSERT_TRUE(fs::exists(player_ / "SorvoPlayerFileManager.log")) << run.output;
  const std::string log = readFile(player_ / "SorvoPlayerFileManager.log");
  const std::vector<std::string> lines = logMessages(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Iniciando SorvoPlayerFileManager, versao 2.71.08", lines.front());
  EXPECT_NE(std::string::npos,
            log.find(" - res: 5 , Erro ao tentar o download da url do snapshot\n"))
      << log;
}

TEST_F(UpdaterProgramTest, PlayerUpdateInstallsIntoResourcesAndStampsOnlyVersion) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kPlayerDue);
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}, {"notes.txt", "notes"}});

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ("new app", readFile(player_ / "resources" / "app.asar"));
  EXPECT_EQ("notes", readFile(player_ / "resources" / "notes.txt"));
  EXPECT_FALSE(fs::exists(player_ / "resources" / "app_xx.asar"));
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
  // Only the value of the key version changes; version_fm and version_q9 hold the old player
  // version text too and stay as they were.
  const std::string stamped = stampedConfig(true, false);
  EXPECT_EQ(stamped, readFile(player_ / "config.json"));

  const std::vector<std::string> lines = logMessages(run.log);
  const long found = indexOf(lines, "Versao Player Mais Recente Encontrada, 2.72");
  const long installed = indexOf(lines, "New player updated !");
  ASSERT_GE(found, 0) << run.log;
  ASSERT_GT(installed, found) << run.log;
  EXPECT_EQ(indexOf(lines, "Searching for process SorvoPlayer.exe") + 2,
            indexOf(lines, "Searching for process SorvoPlayerFileManager.exe"));
  EXPECT_LT(indexOf(lines, "Searching for process SorvoPlayerFileManager.exe"),
            indexOf(lines, "replacing program files ..."));
  EXPECT_EQ("Updating version in config.json", lines[installed + 1]);
  EXPECT_EQ("Version 2.72 in config.json updated", lines[installed + 2]);
  EXPECT_EQ("Executing SorvoPlayer.exe", lines.back());
}

TEST_F(UpdaterProgramTest, BothUpdatesRunFileManagerFirst) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kBothDue);
  publishZip(kFileManagerPackage, {{"SorvoPlayerFileManager", "new file manager"}});
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}});
  auto fileManager = startFakeFileManager();

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_EQ(128 + SIGKILL, fileManager->wait());
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ("new file manager", readFile(player_ / "SorvoPlayerFileManager"));
  EXPECT_EQ("new app", readFile(player_ / "resources" / "app.asar"));
  const std::string stamped = stampedConfig(true, true);
  EXPECT_EQ(stamped, readFile(player_ / "config.json"));

  const std::vector<std::string> lines = logMessages(run.log);
  EXPECT_EQ(4, countOf(lines, "Searching for process SorvoPlayer.exe") +
                   countOf(lines, "Searching for process SorvoPlayerFileManager.exe"));
  const long playerFound = indexOf(lines, "Versao Player Mais Recente Encontrada, 2.72");
  const long fmFound = indexOf(lines, "Versao FileManager Mais Recente Encontrada, 2.72.01");
  const long fmStamped = indexOf(lines, "Version 2.72.01_x64 in config.json updated");
  const long playerDownload = indexOf(lines, "Fazendo Download da url: " + url(kPlayerPackage));
  const long playerStamped = indexOf(lines, "Version 2.72 in config.json updated");
  ASSERT_GE(playerFound, 0) << run.log;
  EXPECT_EQ(playerFound + 1, fmFound) << run.log;
  EXPECT_LT(indexOf(lines, "New FileManager updated !"), fmStamped) << run.log;
  EXPECT_LT(fmStamped, playerDownload) << run.log;
  EXPECT_LT(playerDownload, indexOf(lines, "New player updated !")) << run.log;
  EXPECT_LT(indexOf(lines, "New player updated !"), playerStamped) << run.log;
  EXPECT_EQ(static_cast<long>(lines.size()) - 2, playerStamped) << run.log;
  EXPECT_EQ((std::vector<std::string>{"/tundrix/new01/tundrix_versions.json",
                                      "/tundrix/new01/" + std::string(kFileManagerPackage),
                                      "/tundrix/new01/" + std::string(kPlayerPackage)}),
            requestedUris());
}

// config.json, which holds the token, is a link to a private file, as a configuration tool may
// lay it out. Both stamps replace the link by a plain file that only its owner can read, holding
// both new versions; the file the link named is left as it was.
TEST_F(UpdaterProgramTest, ConfigThatIsALinkToAPrivateFileStaysPrivate) {
  const TempDir elsewhere;
  const fs::path named = elsewhere / "config.json";
  writeFile(named, config());
  fs::permissions(named, fs::perms(0600));
  fs::create_symlink(named, player_ / "config.json");
  publish("tundrix_versions.json", kBothDue);
  publishZip(kFileManagerPackage, {{"SorvoPlayerFileManager", "new file manager"}});
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}});

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_TRUE(playerStarted());
  const fs::file_status status = fs::symlink_status(player_ / "config.json");
  EXPECT_EQ(fs::file_type::regular, status.type());
  EXPECT_EQ(fs::perms(0600), status.permissions());
  const std::string stamped = stampedConfig(true, true);
  EXPECT_EQ(stamped, readFile(player_ / "config.json"));
  EXPECT_EQ(config(), readFile(named));
  EXPECT_EQ(fs::perms(0600), fs::status(named).permissions());
  EXPECT_FALSE(fs::exists(player_ / "config.json~"));
}

TEST_F(UpdaterProgramTest, UnsafeNewestVersionIsRefusedBeforeAnythingIsFetchedOrStopped) {
  writeFile(player_ / "config.json", config());
  // The file manager's newest version would end its JSON string in config.json.
  publish("tundrix_versions.json",
          R"({"version":"2.72","upgrade":["2.71.07"],"version_fm":"2.72.01\"",)"
          R"("upgrade_fm":["2.71"]})");
  publishZip(kFileManagerPackage, {{"SorvoPlayerFileManager", "new file manager"}});
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}});
  const std::string refusal = R"(Versao remota invalida: "2.72.01\"")";
  const std::string stamped = stampedConfig(true, false);

  // First run: the player is updated, the file manager is left alone.
  const ProgramRun first = runUpdater();

  EXPECT_EQ(0, first.result.exitCode);
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ("new app", readFile(player_ / "resources" / "app.asar"));
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
  EXPECT_EQ(stamped, readFile(player_ / "config.json"));
  std::vector<std::string> lines = logMessages(first.log);
  const long found = indexOf(lines, "Versao Player Mais Recente Encontrada, 2.72");
  ASSERT_GE(found, 0) << first.log;
  EXPECT_EQ(refusal, lines[found + 1]) << first.log;
  EXPECT_EQ(1, countOf(lines, "Searching for process SorvoPlayerFileManager.exe")) << first.log;
  EXPECT_EQ(-1, indexOf(lines, "New FileManager updated !")) << first.log;
  EXPECT_EQ((std::vector<std::string>{"/tundrix/new01/tundrix_versions.json",
                                      "/tundrix/new01/" + std::string(kPlayerPackage)}),
            requestedUris());

  // Second run: nothing is due but the refused file manager, so nothing is fetched or stopped.
  fs::remove(player_ / "player-started");
  fs::remove(player_ / "updateq9.log");
  server_.clearRequests();
  auto fileManager = startFakeFileManager();

  const ProgramRun second = runUpdater();

  EXPECT_EQ(0, second.result.exitCode);
  EXPECT_TRUE(playerStarted());
  EXPECT_TRUE(fileManager->running());
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
  EXPECT_EQ(stamped, readFile(player_ / "config.json"));
  std::vector<std::string> want = openingLines("2.72", "2.72.01\"");
  want[3] = "Local Player Version: 2.72 Language: xx";
  want.push_back(refusal);
  want.push_back("Versoes Locais Mais Recentes");
  want.push_back("Executing SorvoPlayer.exe");
  EXPECT_EQ(want, logMessages(second.log));
  EXPECT_EQ(std::vector<std::string>{"/tundrix/new01/tundrix_versions.json"}, requestedUris());
}

// Newest versions holding a line break and a time stamp after it stay on their log lines: every
// line of the log opens with a time stamp of this run.
TEST_F(UpdaterProgramTest, RemoteVersionsNeverMakeALogLineOfTheirOwn) {
  writeFile(player_ / "config.json", config());
  const std::string forged = "1999-01-01 00:00:00 - Versao Player Mais Recente Encontrada, 9";
  publish("tundrix_versions.json", R"({"version":"2.72\n)" + forged +
                                       R"(","upgrade":["2.71.07"],"version_fm":"2.72.01\r\n)" +
                                       forged + R"(","upgrade_fm":["2.71"]})");
  publishZip(kFileManagerPackage, {{"SorvoPlayerFileManager", "new file manager"}});
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}});

  const std::string first = formatLogStamp(std::time(nullptr));
  const ProgramRun run = runUpdater();
  const std::string last = formatLogStamp(std::time(nullptr));

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(std::vector<std::string>{}, linesNotStampedBetween(run.log, first, last)) << run.log;
  std::vector<std::string> want = openingLines(R"(2.72\n)" + forged, R"(2.72.01\r\n)" + forged);
  want.push_back(R"(Versao remota invalida: "2.72\n)" + forged + "\"");
  want.push_back(R"(Versao remota invalida: "2.72.01\r\n)" + forged + "\"");
  want.push_back("Versoes Locais Mais Recentes");
  want.push_back("Executing SorvoPlayer.exe");
  EXPECT_EQ(want, logMessages(run.log));
  EXPECT_EQ(config(), readFile(player_ / "config.json"));
  EXPECT_EQ("old app", readFile(player_ / "resources" / "app.asar"));
  EXPECT_EQ(std::vector<std::string>{"/tundrix/new01/tundrix_versions.json"}, requestedUris());
}

TEST_F(UpdaterProgramTest, RefusedPackageDownloadStopsNothingAndSkipsThePlayer) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kBothDue);
  publishZip(kPlayerPackage, {{"app_xx.asar", "new app"}});
  auto fileManager = startFakeFileManager();

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_TRUE(fileManager->running());
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(config(), readFile(player_ / "config.json"));
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
  EXPECT_EQ("old app", readFile(player_ / "resources" / "app.asar"));
  const std::string refused = "Erro no download de arquivos, url: " + url(kFileManagerPackage);
  const std::vector<std::string> lines = logMessages(run.log);
  ASSERT_GE(lines.size(), 4u) << run.log;
  EXPECT_EQ((std::vector<std::string>{"Fazendo Download da url: " + url(kFileManagerPackage),
                                      refused, refused, "Executing SorvoPlayer.exe"}),
            std::vector<std::string>(lines.end() - 4, lines.end()));
  EXPECT_EQ(-1, indexOf(lines, "Searching for process SorvoPlayer.exe"));
  EXPECT_EQ((std::vector<std::string>{"/tundrix/new01/tundrix_versions.json",
                                      "/tundrix/new01/" + std::string(kFileManagerPackage)}),
            requestedUris());
}

TEST_F(UpdaterProgramTest, MissingConfigIsLoggedTwiceAndThePlayerStillStarts) {
  publish("tundrix_versions.json", kBothDue);

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(
      (std::vector<std::string>{
          "Iniciando updateq9 versao 2.71.07", "path: " + player_dir_.string(),
          "Lendo arquivo " + (player_dir_ / "config.json").string() + " ...",
          "Erro abrindo config.json", "Erro abrindo config.json", "Executing SorvoPlayer.exe"}),
      logMessages(run.log));
  EXPECT_FALSE(fs::exists(player_ / "config.json"));
  EXPECT_TRUE(requestedUris().empty());
}

// A package that cannot be unpacked safely: nothing is stopped, installed or stamped.
void expectUnusablePackageChangesNothing(const ProgramRun& run, ChildProcess& fileManager,
                                         const std::string& error) {
  EXPECT_EQ(0, run.result.exitCode);
  EXPECT_TRUE(fileManager.running());
  const std::vector<std::string> lines = logMessages(run.log);
  ASSERT_GE(lines.size(), 3u) << run.log;
  const std::string& failure = lines[lines.size() - 2];
  EXPECT_EQ(0u, failure.find(error)) << failure;
  EXPECT_EQ(failure, lines[lines.size() - 3]);
  EXPECT_EQ("Executing SorvoPlayer.exe", lines.back());
  EXPECT_EQ(-1, indexOf(lines, "Searching for process SorvoPlayer.exe"));
  EXPECT_EQ(-1, indexOf(lines, "replacing program files ..."));
}

TEST_F(UpdaterProgramTest, PackageThatIsNotAZipStopsAndChangesNothing) {
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kFileManagerDue);
  publish(kFileManagerPackage, "<html><body>maintenance</body></html>");
  auto fileManager = startFakeFileManager();

  const ProgramRun run = runUpdater();

  expectUnusablePackageChangesNothing(run, *fileManager, "Erro abrindo pacote ");
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(config(), readFile(player_ / "config.json"));
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
}

TEST_F(UpdaterProgramTest, PackageEntryLeavingItsFolderStopsAndChangesNothing) {
  // "../x" from the package folder or from the player folder.
  const std::vector<fs::path> escapes{fs::temp_directory_path() / "x",
                                      player_dir_.parent_path() / "x"};
  std::vector<bool> existedBefore;
  for (const fs::path& e : escapes) existedBefore.push_back(fs::exists(e));
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kFileManagerDue);
  publishZip(kFileManagerPackage,
             {{"SorvoPlayerFileManager", "new file manager"}, {"../x", "escaped"}});
  auto fileManager = startFakeFileManager();

  const ProgramRun run = runUpdater();

  expectUnusablePackageChangesNothing(run, *fileManager, "Erro descompactando ");
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(config(), readFile(player_ / "config.json"));
  EXPECT_EQ("old file manager", readFile(player_ / "SorvoPlayerFileManager"));
  for (std::size_t i = 0; i < escapes.size(); ++i) {
    EXPECT_EQ(existedBefore[i], fs::exists(escapes[i])) << escapes[i];
  }
}

// Another account that holds a lock on the updater's lock file as it was made before (0644,
// readable by all) neither stops the updater nor keeps the player down: the run takes a lock file
// of its own, owner-only, and does its whole work.
TEST_F(UpdaterProgramTest, AnotherAccountHoldingTheOldLockFileNeverStopsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hold a lock as another user";
  writeFile(player_ / "config.json", config());
  publish("tundrix_versions.json", kNothingDue);
  fs::permissions(player_.path(), fs::perms(0755));
  const fs::path lock = player_ / "updateq9.lock";
  writeFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
  const LockHolder other(lock, 65534);
  ASSERT_TRUE(other.holds());

  const ProgramRun run = runUpdater();

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  EXPECT_EQ(nothingDueLines(), logMessages(run.log));
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(fs::perms(0600), fs::status(lock).permissions());
}

// An odd entry (a pipe, an empty folder, a link to a pipe) at each name the updater opens in the
// player folder never holds it: each run ends within seconds and starts the player. Its own names
// (config.json~, the lock file) are replaced and the update completes; elsewhere the step fails
// with a line that names the file, and the entry is left as it was.
TEST_F(UpdaterProgramTest, AnOddEntryAtAnyFixedNameNeverHoldsTheRun) {
  publish("tundrix_versions.json", kFileManagerDue);
  publishZip(kFileManagerPackage, {{"SorvoPlayerFileManager", "new file manager"}});
  const TempDir elsewhere;
  ASSERT_EQ(0, mkfifo((elsewhere / "pipe").c_str(), 0600));
  const struct {
    std::string what;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a pipe", [&](const fs::path& p) { fs::create_symlink(elsewhere / "pipe", p); }},
  };
  const struct {
    std::string name;
    bool ours;          // replaced, and the update completes
    std::string line;   // the start of a line the run logs about it
    bool linkReplaced;  // an installed entry: a link there is replaced as a whole-file write does
  } rows[] = {
      {"config.json~", true, "", false},
      {"updateq9.lock", true, "", false},
      {"updateq9.log", false, "Erro abrindo log updateq9.log: Not a regular file", false},
      {"config.json", false, "Erro abrindo config.json", false},
      {"SorvoPlayerFileManager", false,
       "Erro gravando " + (player_dir_ / "SorvoPlayerFileManager").string() +
           ": Not a regular file",
       true},
  };
  for (const auto& row : rows) {
    for (const auto& kind : kinds) {
      const std::string what = row.name + " as " + kind.what;
      for (const char* name : {"config.json", "config.json~", "updateq9.lock", "updateq9.log",
                               "player-started", "SorvoPlayerFileManager"}) {
        fs::remove(player_ / name);
      }
      writeFile(player_ / "config.json", config());
      writeFile(player_ / "SorvoPlayerFileManager", "old file manager");
      fs::remove(player_ / row.name);
      kind.make(player_ / row.name);
      RunOptions options;
      options.cwd = player_.path();
      options.timeout = std::chrono::seconds(60);  // a guard against a hang, not a measure

      const RunResult run = runProgram({builtProgram("updateq9").string()}, options);

      EXPECT_FALSE(run.timedOut) << what;
      EXPECT_EQ(0, run.exitCode) << what << "\n" << run.output;
      EXPECT_TRUE(playerStarted()) << what;
      const std::vector<std::string> lines = logMessages(run.output);
      ASSERT_FALSE(lines.empty()) << what;
      EXPECT_EQ("Executing SorvoPlayer.exe", lines.back()) << what;
      const fs::file_status left = fs::symlink_status(player_ / row.name);
      if (row.ours || (row.linkReplaced && kind.what == "link to a pipe")) {
        EXPECT_TRUE(left.type() == fs::file_type::not_found ||
                    left.type() == fs::file_type::regular)
            << what;
        EXPECT_EQ(stampedConfig(false, true), readFile(player_ / "config.json")) << what;
        EXPECT_EQ("new file manager", readFile(player_ / "SorvoPlayerFileManager")) << what;
      } else {
        EXPECT_NE(fs::file_type::regular, left.type()) << what;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(row.line); }))
            << what << "\n"
            << run.output;
      }
    }
  }
  EXPECT_TRUE(fs::is_fifo(elsewhere / "pipe"));
}

// A second updater started while one runs in the same player folder ends at once with its own
// exit code and one line in the log, and leaves the player's start to the live one, which
// completes. A killed updater leaves no lock behind.
TEST_F(UpdaterProgramTest, ASecondUpdaterBesideALiveOneEndsAtOnce) {
  FixtureServer storage;  // the versions file comes after 3 s: the first run lasts that long
  const std::string versionsPath = "/tundrix/new01/tundrix_versions.json";
  FixtureAnswer slow = FixtureAnswer::text(200, kNothingDue);
  slow.delayMs = 3000;
  storage.setRoute(versionsPath, slow);
  std::string text = kConfig;
  text.replace(text.find("@S3@"), 4, storage.url("/"));
  writeFile(player_ / "config.json", text);
  RunOptions options;
  options.cwd = player_.path();
  const std::vector<std::string> argv{builtProgram("updateq9").string()};
  const TempDir outputs;
  const auto waitForRequests = [&](ChildProcess& run, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run.running() && storage.requests().size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return storage.requests().size() >= count;
  };

  ChildProcess first(argv, options, outputs / "first");
  ASSERT_TRUE(waitForRequests(first, 1)) << readFile(outputs / "first");
  const RunResult second = runProgram(argv, options);
  const bool firstLived = first.running();

  EXPECT_EQ(75, second.exitCode) << second.output;
  EXPECT_TRUE(firstLived) << "the second updater did not end while the first was running";
  const std::string busy =
      "Outra execucao em andamento em " + player_dir_.string() + ", execucao encerrada";
  EXPECT_EQ(std::vector<std::string>{busy}, logMessages(second.output));
  EXPECT_EQ(0, first.wait());
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(1u, storage.requests().size());
  const std::vector<std::string> lines = logMessages(readFile(player_ / "updateq9.log"));
  EXPECT_EQ(1, countOf(lines, "Iniciando updateq9 versao 2.71.07"));
  EXPECT_EQ(1, countOf(lines, "Executing SorvoPlayer.exe"));
  EXPECT_EQ(1, countOf(lines, busy));
  EXPECT_LT(indexOf(lines, "Iniciando updateq9 versao 2.71.07"), indexOf(lines, busy));
  EXPECT_EQ("Executing SorvoPlayer.exe", lines.back());

  // Killed while it waits for the versions file, an updater leaves the folder to the next one.
  ChildProcess killed(argv, options, outputs / "killed");
  ASSERT_TRUE(waitForRequests(killed, 2)) << readFile(outputs / "killed");
  killed.kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, killed.wait());
  storage.setRoute(versionsPath, FixtureAnswer::text(200, kNothingDue));
  const ProgramRun next = runUpdaterAgain({});
  EXPECT_EQ(0, next.result.exitCode) << next.result.output;
  EXPECT_TRUE(playerStarted());
  EXPECT_EQ(0, countOf(logMessages(next.log), busy)) << next.log;
}

}  // namespace
