/*
 * Tests the status-file writer, which turns the global `status`, `token` and `instance_key` into
 * JSON with tab indents and CRLF breaks and writes it as snapshot_state.json in `filesPath`
 * through a temporary name of its own. The fixture resets that shared state around each test and
 * points `filesPath` at a fresh temporary folder, so the tests need no order. `statuslogm` records
 * a result, writes the file and throws `RunEndingError`. `validateToken` writes the file whether
 * or not it accepts, and a file that cannot be written is skipped without logging or throwing.
 */
#include "filemanager/status_file.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <iterator>
#include <sstream>

#include "common/globals.h"
#include "common/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStatus();
    filesPath = dir_.path();
  }
  // These are process-wide globals, so they are put back for whatever test runs next.
  void TearDown() override {
    resetStatus();
    filesPath = ".";
    token.clear();
    instance_key.clear();
  }
  TempDir dir_;
  LogCapture log_;
};

TEST_F(StatusFile, FirstWriteHasTheWritersExactBytes) {
  token = "tok";
  instance_key = "0a1b-2c";
  createStatusFile();
  // Keys come out sorted by name with no newline after the closing brace; with `finished` false
  // the state is "sincronizing".
  EXPECT_EQ(
      "{\r\n"
      "\t\"albumsDownload\" : 0,\r\n"
      "\t\"albumsTotal\" : 0,\r\n"
      "\t\"filesDownload\" : 0,\r\n"
      "\t\"filesTotal\" : 0,\r\n"
      "\t\"instance_key\" : \"0a1b-2c\",\r\n"
      "\t\"result\" : 0,\r\n"
      "\t\"resultMessage\" : \"\",\r\n"
      "\t\"songsDownload\" : 0,\r\n"
      "\t\"songsTotal\" : 0,\r\n"
      "\t\"spotsDownload\" : 0,\r\n"
      "\t\"spotsTotal\" : 0,\r\n"
      "\t\"state\" : \"sincronizing\",\r\n"
      "\t\"timestamp\" : \"\",\r\n"
      "\t\"token\" : \"tok\"\r\n"
      "}",
      readFile(dir_ / "snapshot_state.json"));
  // One entry only: the writer leaves no temporary file behind.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_.path()),
                             std::filesystem::directory_iterator()));
}

TEST_F(StatusFile, WritesThroughATemporaryNameNoOtherRunUses) {
  // What another run at once may be writing under a fixed temporary name stays its own.
  const std::string other = "{\r\n\t\"albumsDownload\" : 3,";
  writeFile(dir_ / "snapshot_state.json.tmp", other);
  writeFile(dir_ / "snapshot_state.json", "previous");
  createStatusFile();
  EXPECT_EQ(statusDocument(), readFile(dir_ / "snapshot_state.json"));
  EXPECT_EQ(other, readFile(dir_ / "snapshot_state.json.tmp"));
  // The other run's ".tmp" file and the status file; the writer's own temporary is gone.
  EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(dir_.path()),
                             std::filesystem::directory_iterator()));
}

TEST_F(StatusFile, CarriesEveryFieldAndEscapesText) {
  token = "a\"b\\c\x01";
  instance_key = "S\xC3\xA3o";
  status.finished = true;
  status.spotsTotal = 1;
  status.spotsDownload = 2;
  status.songsTotal = 3;
  status.songsDownload = 4;
  status.albumsTotal = 5;
  status.albumsDownload = 6;
  status.filesTotal = 7;
  status.filesDownload = 8;
  status.result = 10;
  status.resultMessage = "Download completo sem erros de download";
  status.timestamp = "2024-05-06T07:08:09";
  const std::string bytes = statusDocument();

  EXPECT_NE(std::string::npos, bytes.find("\"token\" : \"a\\\"b\\\\c\\u0001\""));
  EXPECT_NE(std::string::npos, bytes.find("\"instance_key\" : \"S\\u00e3o\""));
  Json::Value doc;
  std::istringstream(bytes) >> doc;
  EXPECT_EQ("sincronized", doc["state"].asString());
  // Still the 14 keys of the first-write test: `finished` adds no key of its own and shows only as
  // the state "sincronized".
  EXPECT_EQ(14u, doc.size());
  const char* keys[] = {"spotsTotal",  "spotsDownload",  "songsTotal", "songsDownload",
                        "albumsTotal", "albumsDownload", "filesTotal", "filesDownload"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i + 1, doc[keys[i]].asInt()) << keys[i];
  EXPECT_EQ(10, doc["result"].asInt());
  EXPECT_EQ("2024-05-06T07:08:09", doc["timestamp"].asString());
  EXPECT_EQ(token, doc["token"].asString());
}

TEST_F(StatusFile, StatuslogmRecordsLogsWritesAndEndsTheRun) {
  status.filesTotal = 3;
  status.filesDownload = 3;
  try {
    statuslogm(7, "Erro no download no snapshot.json");
    FAIL() << "statuslogm returned";
  } catch (const RunEndingError& e) {
    EXPECT_STREQ("res: 7 , Erro no download no snapshot.json\n", e.what());
  }
  EXPECT_NE(std::string::npos,
            log_.text().find(" - res: 7 , Erro no download no snapshot.json\n\n"));
  Json::Value doc;
  std::istringstream(readFile(dir_ / "snapshot_state.json")) >> doc;
  EXPECT_EQ(7, doc["result"].asInt());
  EXPECT_EQ("Erro no download no snapshot.json", doc["resultMessage"].asString());
  // The state follows `status.finished` alone, not the counters.
  EXPECT_EQ("sincronizing", doc["state"].asString());  // even with every file counted
}

TEST_F(StatusFile, ValidateTokenWritesTheFileEitherWay) {
  EXPECT_FALSE(validateToken(""));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "snapshot_state.json"));
  // Removed so that the next check proves the accepting call wrote it again.
  std::filesystem::remove(dir_ / "snapshot_state.json");
  EXPECT_TRUE(validateToken("x"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "snapshot_state.json"));
}

TEST_F(StatusFile, AFileThatCannotBeWrittenIsSilentlySkipped) {
  filesPath = dir_ / "missing";
  EXPECT_NO_THROW(createStatusFile());
  // The writer does not create a missing folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  filesPath = dir_.path();
  writeFile(dir_ / "snapshot_state.json" / "inside", "a folder in place of the status file");
  EXPECT_NO_THROW(createStatusFile());
  // The only entry is the folder that blocks the write; no temporary is left behind.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_.path()),
                             std::filesystem::directory_iterator()));
  EXPECT_EQ("", log_.text());
}

}  // namespace
