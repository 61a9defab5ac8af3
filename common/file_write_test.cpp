#include "common/file_write.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(WriteWholeFile, WritesTheBytesOrLeavesNothing) {
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir / "a.json", std::string("x\0y\n", 4)));
  EXPECT_EQ(std::string("x\0y\n", 4), readFile(dir / "a.json"));
  ASSERT_TRUE(writeWholeFile(dir / "a.json", "shorter"));
  EXPECT_EQ("shorter", readFile(dir / "a.json"));

  EXPECT_FALSE(writeWholeFile(dir / "missing" / "a.json", "x"));
  if (std::filesystem::exists("/dev/full")) {
    // A device that is always full: the write fails after the file was opened.
    EXPECT_FALSE(writeWholeFile("/dev/full", std::string(1 << 16, 'x')));
  }
}

}  // namespace
