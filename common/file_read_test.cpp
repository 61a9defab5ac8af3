#include "common/file_read.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

TEST(OpenFileForReading, OpensFilesAndRefusesFoldersAndMissingPaths) {
  TempDir dir;
  writeFile(dir / "doc.json", std::string("{\r\n}\0", 5));
  writeFile(dir / "empty.json", "");
  std::filesystem::create_directory(dir / "folder.json");
  std::filesystem::create_directory_symlink(dir / "folder.json", dir / "link.json");
  struct Case {
    std::string name;
    bool opens;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"doc.json", true, std::string("{\r\n}\0", 5)},
      {"empty.json", true, ""},
      {"missing.json", false, ""},
      {"folder.json", false, ""},
      {"link.json", false, ""},
  };
  for (const Case& c : cases) {
    std::ifstream in;
    EXPECT_EQ(c.opens, openFileForReading(in, dir / c.name)) << c.name;
    EXPECT_EQ(c.opens, in.is_open()) << c.name;
    if (c.opens) {
      const std::string read((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(c.content, read) << c.name;
    }
  }
}

}  // namespace
