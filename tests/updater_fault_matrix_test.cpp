// Network faults against the updater, one row per fault (tests/support/fault_matrix.h): the
// versions file and the file manager's package. Each row checks the log lines, the exit code,
// the player folder and the run's time. Each row runs in a PID namespace of its own (see
// tests/CMakeLists.txt), as the updater stops processes by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_matrix.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const Row kRows[] = {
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

const char* const kUpdaterPackagePath = "/bucket/tundrix/new01/SorvoPlayerFileManager_x64.zip";

// The updater's decision: a file-manager update, no player update.
const char* const kUpdaterDue =
    R"({"version": "2.72", "upgrade": ["2.70"], "version_fm": "2.72.01", "upgrade_fm": ["2.71.07"]})";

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
                                   "player-started", "updateq9.lock", "updateq9.log"}),
            namesIn(player_.path()));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  const Fault f = row.fault;
  servers_.expectNoFtpConnection(f);
  switch (row.outcome) {
    case Outcome::VersionsNotObtained: {
      expectVersionsOrPackageOutcome(row, run.log, servers_, faultyPath_, faultyUrl_, "", "");
      // The run's last lines: the failure, logged twice, then the player started again.
      const std::string refused = "Erro conectando a " + faultyUrl_;
      EXPECT_EQ(
          lines.size() - 3,
          static_cast<std::size_t>(std::find(lines.begin(), lines.end(), refused) - lines.begin()))
          << run.log;
      EXPECT_EQ(0, countOf(run.log, "Lendo " + faultyUrl_));
      break;
    }
    case Outcome::VersionsUnreadable:
      expectVersionsOrPackageOutcome(row, run.log, servers_, faultyPath_, faultyUrl_, "",
                                     "Executing SorvoPlayer.exe");
      EXPECT_TRUE(startingWith(run.log, "Fazendo Download da url: ").empty()) << run.log;
      break;
    case Outcome::PackageNotObtained:
    case Outcome::PackageUnreadable:
      expectVersionsOrPackageOutcome(row, run.log, servers_, faultyPath_, faultyUrl_,
                                     "Versao FileManager Mais Recente Encontrada, 2.72.01",
                                     "Executing SorvoPlayer.exe");
      break;
    default:
      FAIL() << "not an updater outcome";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdaterFaultMatrix, ::testing::ValuesIn(kRows), rowName);

}  // namespace
