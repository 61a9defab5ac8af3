/*
 * Exercises config.json reading in a temporary folder. Each test writes the file, reads it and
 * checks the global settings, the captured log and the status record. The settings are
 * process-wide globals, so SetUp points the paths at the folder and TearDown restores every global
 * that was touched.
 */
#include "filemanager/config.h"

#include <gtest/gtest.h>

#include "common/globals.h"
#include "filemanager/status_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class ConfigReading : public ::testing::Test {
 protected:
  void SetUp() override {
    exeDirPath = dir_.path();
    filesPath = dir_.path();
  }
  // Clearing token matters most: reading keeps a non-empty token, so a leftover would hide the
  // next test's config value.
  void TearDown() override {
    resetStatus();
    producer_url = kDefaultProducerUrl;
    s3_url = kBucketUrlHttp;
    cache_url.clear();
    mimetype.clear();
    version.clear();
    token.clear();
    sFilesPath.clear();
    exeDirPath = exeFullPath = filesPath = ".";
  }
  // Writes `text` as config.json and reads it; returns the result code (0 when it succeeded).
  int read(const std::string& text) {
    writeFile(dir_ / "config.json", text);
    try {
      get_config_from_disk(dir_ / "config.json");
      return 0;
    } catch (const RunEndingError&) {
      // The code comes from the status record that statuslogm filled in before throwing.
      return status.result;
    }
  }
  TempDir dir_;
  LogCapture log_;
};

TEST_F(ConfigReading, TakesEveryKey) {
  // The reader accepts comments and a trailing comma, and ignores keys it does not know, such as
  // language.
  ASSERT_EQ(0, read(R"({
    // comments are accepted
    "version": "3.1.0", "token": "abcdefghijklmnop", "producer_url": "http://api.test/",
    "s3_url": "http://s3.test/b/", "cache_url": "http://cache.test/", "mimetype": ".mp3",
    "files_path": "/data/media", "language": "pt", "version_q9": "1_x64",
  })"));
  EXPECT_EQ("3.1.0", version);
  EXPECT_EQ("abcdefghijklmnop", token);
  EXPECT_EQ("http://api.test/", producer_url);
  EXPECT_EQ("http://s3.test/b/", s3_url);
  EXPECT_EQ("http://cache.test/", cache_url);
  EXPECT_EQ(".mp3", mimetype);
  EXPECT_EQ("/data/media", sFilesPath);
  EXPECT_EQ(std::filesystem::path("/data/media"), filesPath);
  const std::string log = log_.text();
  EXPECT_NE(std::string::npos, log.find(" - token : abcd***\n"));
  // Only the masked form, abcd***, may reach the log.
  EXPECT_EQ(std::string::npos, log.find("abcdefghijklmnop"));
  EXPECT_NE(std::string::npos, log.find(" - files_path : /data/media\n"));
}

TEST_F(ConfigReading, MissingKeysGiveEmptyTextAndTheDefaultFolder) {
  // A number still converts: 27 becomes "27", while absent keys become empty text.
  ASSERT_EQ(0, read(R"({"version": 27})"));
  EXPECT_EQ("27", version);
  EXPECT_EQ("", producer_url);
  EXPECT_EQ("", s3_url);
  EXPECT_EQ("", token);
  EXPECT_EQ(dir_.path() / "files", filesPath);
  ASSERT_EQ(0, read("null"));
  EXPECT_EQ(dir_.path() / "files", filesPath);
  ASSERT_EQ(0, read(R"({"files_path": "relative/media"})"));
  EXPECT_EQ(std::filesystem::path("relative/media"), filesPath);
}

TEST_F(ConfigReading, ATokenFromTheCommandLineWins) {
  token = "from-command-line";
  // An array would fail conversion, so success proves the config token is never read while one is
  // set.
  ASSERT_EQ(0, read(R"({"token": ["not", "looked", "at"]})"));
  EXPECT_EQ("from-command-line", token);
}

TEST_F(ConfigReading, UnreadableDocumentsEndTheRun) {
  struct Case {
    std::string text;
    int result;
  };
  // Non-text values, documents that are not objects, and empty or truncated text all end with code
  // 3 and the same message.
  const Case cases[] = {
      {R"({"s3_url": ["a"]})", 3},
      {R"({"version": {"a": 1}})", 3},
      {"[1, 2]", 3},
      {"\"text\"", 3},
      {"", 3},
      {"{\"version\": ", 3},
  };
  for (const auto& c : cases) {
    resetStatus();
    EXPECT_EQ(c.result, read(c.text)) << c.text;
    EXPECT_EQ("Erro lendo propriedades do arquivo config.json", status.resultMessage) << c.text;
  }
}

TEST_F(ConfigReading, AFileThatCannotBeOpenedGivesTwo) {
  try {
    get_config_from_disk(dir_ / "missing.json");
    FAIL();
  } catch (const RunEndingError&) {
  }
  EXPECT_EQ(2, status.result);
  EXPECT_EQ("Erro lendo arquivo config.json", status.resultMessage);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "snapshot_state.json"));

  resetStatus();
  // A folder named like the file cannot be opened for reading either, giving code 2.
  std::filesystem::create_directory(dir_ / "folder.json");
  EXPECT_THROW(get_config_from_disk(dir_ / "folder.json"), RunEndingError);
  EXPECT_EQ(2, status.result);
}

TEST(MaskedToken, ShowsAtMostFourCharacters) {
  EXPECT_EQ("", maskedToken(""));
  EXPECT_EQ("***", maskedToken("short"));
  // Eleven characters are still fully masked; twelve is the first length that shows four.
  EXPECT_EQ("***", maskedToken("elevenchars"));
  EXPECT_EQ("twel***", maskedToken("twelvechars!"));
}

}  // namespace
