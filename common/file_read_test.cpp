/*
 * Checks both openers against a temporary folder holding regular files, an empty file, a missing
 * name, a folder, a pipe and links to each. Reading follows a link to a regular file but refuses
 * folders and pipes, directly or through a link. Writing appends or truncates regular files,
 * creates missing ones and refuses folders, pipes and any link. The refused targets are left
 * unchanged.
 */
#include "common/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

TEST(OpenFileForReading, OpensFilesAndRefusesFoldersAndMissingPaths) {
  TempDir dir;
  // Five bytes with CR, LF and NUL: the read must be binary and stop only at the real end.
  writeFile(dir / "doc.json", std::string("{\r\n}\0", 5));
  writeFile(dir / "empty.json", "");
  std::filesystem::create_directory(dir / "folder.json");
  std::filesystem::create_directory_symlink(dir / "folder.json", dir / "link.json");
  // A pipe with no writer would block a plain open for reading.
  ASSERT_EQ(0, mkfifo((dir / "pipe.json").c_str(), 0600));  // would hold a blocking open
  std::filesystem::create_symlink(dir / "pipe.json", dir / "link-to-pipe.json");
  std::filesystem::create_symlink(dir / "doc.json", dir / "link-to-doc.json");
  struct Case {
    std::string name;
    bool opens;
    std::string content;
  };
  // A link opens only when what it names is a regular file.
  const std::vector<Case> cases = {
      {"doc.json", true, std::string("{\r\n}\0", 5)},
      {"empty.json", true, ""},
      {"missing.json", false, ""},
      {"folder.json", false, ""},
      {"link.json", false, ""},
      {"pipe.json", false, ""},
      {"link-to-pipe.json", false, ""},
      {"link-to-doc.json", true, std::string("{\r\n}\0", 5)},  // a document read is followed
  };
  for (const Case& c : cases) {
    std::ifstream in;
    EXPECT_EQ(c.opens, openFileForReading(in, dir / c.name)) << c.name;
    EXPECT_EQ(c.opens, in.is_open()) << c.name;
    if (c.opens) {
      // Reads the whole stream to compare with the exact content.
      const std::string read((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(c.content, read) << c.name;
    }
  }
}

// A log or a download opens only a regular file of its own: a pipe or a device is never waited
// on, a link is never followed, and nothing is written where the open is refused.
TEST(OpenFileForWriting, OpensRegularFilesOnlyAndNeverFollowsALink) {
  namespace fs = std::filesystem;
  TempDir dir;
  writeFile(dir / "old.log", "first\n");
  writeFile(dir / "target", "kept");
  fs::create_directory(dir / "folder.log");
  ASSERT_EQ(0, mkfifo((dir / "pipe.log").c_str(), 0600));
  fs::create_symlink(dir / "pipe.log", dir / "link-to-pipe.log");
  fs::create_symlink(dir / "target", dir / "link.log");
  struct Case {
    std::string name;
    std::ios::openmode mode;
    bool opens;
    std::string after;  // the file's content after writing "line\n", when it opens
  };
  // Cases run in order. The trunc case on old.log sees the file after the append case, so
  // "first\nline\n" becomes "line\n".
  const std::vector<Case> cases = {
      {"old.log", std::ios::app, true, "first\nline\n"},
      {"new.log", std::ios::app, true, "line\n"},
      {"old.log", std::ios::trunc, true, "line\n"},
      {"folder.log", std::ios::app, false, ""},
      {"pipe.log", std::ios::trunc, false, ""},
      {"link-to-pipe.log", std::ios::app, false, ""},
      {"link.log", std::ios::trunc, false, ""},
  };
  for (const Case& c : cases) {
    std::ofstream out;
    std::error_code error;
    // ASSERT_EQ stops the test at the first unexpected result, so no write follows a wrong open.
    ASSERT_EQ(c.opens, openFileForWriting(out, dir / c.name, c.mode, error)) << c.name;
    if (!c.opens) {
      // A refused open must also report a reason.
      EXPECT_TRUE(error) << c.name;
      continue;
    }
    out << "line\n";
    out.close();
    EXPECT_EQ(c.after, readFile(dir / c.name)) << c.name;
  }
  // The refused link.log open left the file it names untouched.
  EXPECT_EQ("kept", readFile(dir / "target"));
  // The pipe was neither replaced nor turned into a regular file.
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.log"));
}

}  // namespace
