/*
 * Tests getUserFreeDiskSpace with diskSpaceQuery swapped for lambdas through ScopedOverride. The
 * tests cover the rounding to whole megabytes, the log lines, and the folder text handed to the
 * query. They also cover the run ending with result 11 on a failed query, and the range_error
 * raised before any query for a folder outside UTF-16. One test calls the real platform query on a
 * temporary folder. LogCapture catches the log output, and ScopedStatus points the status file at
 * a test folder.
 */
#include "filemanager/free_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/globals.h"
#include "filemanager/status_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One mebibyte, 2^20 bytes: the unit the function rounds down to.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Points the status file at a folder of the test and restores the status globals afterwards.
class ScopedStatus {
 public:
  // The record is reset on both entry and exit, so a result checked here comes from this test
  // alone.
  explicit ScopedStatus(const fs::path& folder) : filesPath_(filesPath, folder) { resetStatus(); }
  ~ScopedStatus() { resetStatus(); }

 private:
  ScopedOverride<fs::path> filesPath_;
};

TEST(GetUserFreeDiskSpace, ReturnsWholeMegabytesFreeForTheUser) {
  struct Case {
    std::uint64_t userBytes;
    std::uint64_t want;
  };
  // The last row shows the shift cannot overflow: 2^64 − 1 bytes shifted right by 20 is 2^44 − 1
  // MB.
  const std::vector<Case> cases = {
      {0, 0},
      {1048575, 0},
      {1048576, 1},
      {1572863, 1},
      {std::numeric_limits<std::uint64_t>::max(), (std::uint64_t{1} << 44) - 1},
  };
  for (const auto& c : cases) {
    // The override lives for one row only, so each call sees that row's byte count.
    const ScopedOverride query(diskSpaceQuery, [&c](const std::u16string&) {
      return DiskSpace{c.userBytes, 900 * kMiB, 700 * kMiB};
    });
    LogCapture capture;
    EXPECT_EQ(c.want, getUserFreeDiskSpace("/srv/files", true)) << c.userBytes;
  }
}

TEST(GetUserFreeDiskSpace, LogsTheFolderAndTheDiskFigures) {
  struct Case {
    std::string folder;
    bool detailed;
    std::u16string wantQueried;
    std::vector<std::string> wantLog;
  };
  // The query below returns one byte short of 101 MiB total, 50 MiB plus one byte free and 40 MiB
  // plus 7 bytes for the user; rounding down gives 100, 50 and 40.
  const std::string figures =
      " Tamanho Total : 100 MB, Livre no Disco 50 MB, Livre para o Usuario: 40 MB";
  // A relative folder has an empty root path, so its line reads "Disco " followed directly by the
  // figures. Without detailed, only the first line is logged. A non-ASCII folder must reach the
  // query as the same character in UTF-16.
  const std::vector<Case> cases = {
      {"/srv/media/files",
       true,
       u"/srv/media/files",
       {"Analisando /srv/media/files ...", "Disco /" + figures}},
      {"files", true, u"files", {"Analisando files ...", "Disco " + figures}},
      {"/srv/media/files", false, u"/srv/media/files", {"Analisando /srv/media/files ..."}},
      {"/srv/m\xC3\xBAsica",
       true,
       u"/srv/m\u00FAsica",
       {"Analisando /srv/m\xC3\xBAsica ...", "Disco /" + figures}},
  };
  for (const auto& c : cases) {
    std::u16string queried;
    // Captures the converted folder text so it can be compared with wantQueried.
    const ScopedOverride query(diskSpaceQuery, [&queried](const std::u16string& folder) {
      queried = folder;
      return DiskSpace{40 * kMiB + 7, 100 * kMiB + kMiB - 1, 50 * kMiB + 1};
    });
    LogCapture capture;
    EXPECT_EQ(40u, getUserFreeDiskSpace(c.folder, c.detailed)) << c.folder;
    EXPECT_EQ(c.wantQueried, queried) << c.folder;
    EXPECT_EQ(c.wantLog, logMessages(capture.text())) << c.folder;
  }
}

TEST(GetUserFreeDiskSpace, AFailedQueryEndsTheRunWithResult11) {
  TempDir temp;
  ScopedStatus scopedStatus(temp.path());
  // The query reports failure by returning no value.
  const ScopedOverride query(diskSpaceQuery,
                             [](const std::u16string&) { return std::optional<DiskSpace>(); });

  std::vector<std::string> lines;
  {
    LogCapture capture;
    // The exception leaves getUserFreeDiskSpace itself; nothing in it catches RunEndingError.
    EXPECT_THROW(getUserFreeDiskSpace("/srv/files", true), RunEndingError);
    lines = logMessages(capture.text());
  }

  EXPECT_EQ(11, status.result);
  EXPECT_EQ("Erro lendo espaco livre em disco", status.resultMessage);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Analisando /srv/files ...", lines[0]);
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(), "res: 11 , Erro lendo espaco livre em disco"));
  // rfind with position 0 is 0 only when the line starts with "Disco ", so this checks that the
  // run ended before the detailed figures were logged.
  for (const auto& line : lines) EXPECT_NE(0u, line.rfind("Disco ", 0)) << line;
  // statuslogm writes the status file into the folder that ScopedStatus set, so the result also
  // reaches disk.
  const std::string written = readFile(temp / "snapshot_state.json");
  EXPECT_NE(std::string::npos, written.find("\"result\" : 11")) << written;
  EXPECT_NE(std::string::npos, written.find("Erro lendo espaco livre em disco")) << written;
}

TEST(GetUserFreeDiskSpace, AFolderBeyondWideTextIsRaisedBeforeTheQuery) {
  bool asked = false;
  const ScopedOverride query(diskSpaceQuery, [&asked](const std::u16string&) {
    asked = true;
    return DiskSpace{};
  });
  LogCapture capture;
  // A four-byte UTF-8 character lies above U+FFFF, so the conversion throws before anything is
  // logged or queried.
  EXPECT_THROW(getUserFreeDiskSpace("/srv/\xF0\x9F\x8E\xB5", true), std::range_error);
  EXPECT_FALSE(asked);
  // Not even the "Analisando" line appears, because the conversion comes before the first log
  // call.
  EXPECT_EQ("", capture.text());
}

TEST(GetUserFreeDiskSpace, AsksThePlatformByDefault) {
  TempDir temp;
  {
    LogCapture capture;
    // No override here, so the platform's getDiskFreeSpace answers for a real folder.
    const std::uint64_t free = getUserFreeDiskSpace(temp.path(), true);
    const auto lines = logMessages(capture.text());
    // Exactly two lines: the folder line and the detailed figures.
    ASSERT_EQ(2u, lines.size()) << capture.text();
    EXPECT_EQ("Disco /", lines[1].substr(0, 7));
    EXPECT_NE(std::string::npos,
              lines[1].find("Livre para o Usuario: " + std::to_string(free) + " MB"))
        << lines[1];
  }
  // The status file is pointed at the temporary folder only for the failing call.
  ScopedStatus scopedStatus(temp.path());
  {
    LogCapture capture;
    // A folder that does not exist makes the platform query fail, which ends the run with result
    // 11.
    EXPECT_THROW(getUserFreeDiskSpace(temp / "missing", true), RunEndingError);
  }
  EXPECT_EQ(11, status.result);
}

}  // namespace
