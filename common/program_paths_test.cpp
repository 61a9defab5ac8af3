#include "common/program_paths.h"

#include <gtest/gtest.h>

#include "common/globals.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(GetProgramPaths, UsesTheWorkingDirectoryNotTheExecutablesFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const auto here = std::filesystem::current_path();
  struct Case {
    std::string name;
    std::filesystem::path wantFull;
  };
  const Case cases[] = {
      {"/opt/player/SorvoPlayerFileManager", here / "SorvoPlayerFileManager"},
      {"SorvoPlayerFileManager.exe", here / "SorvoPlayerFileManager.exe"},
      {"C:\\Player\\SorvoPlayerFileManager.exe", here / "SorvoPlayerFileManager.exe"},
      {"C:/tools\\prog.exe", here / "tools\\prog.exe"},  // cut at the last "/"
      {"", here},
  };
  for (const auto& c : cases) {
    getProgramPaths(c.name);
    EXPECT_EQ(here, exeDirPath) << c.name;
    EXPECT_EQ(c.wantFull, exeFullPath) << c.name;
  }
  exeDirPath = exeFullPath = ".";
}

TEST(ResolveProgramPaths, FillsTheGivenPaths) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  std::filesystem::path playerPath, exePath;
  resolveProgramPaths("./bin/updateq9", playerPath, exePath);
  EXPECT_EQ(std::filesystem::current_path(), playerPath);
  EXPECT_EQ(std::filesystem::current_path() / "updateq9", exePath);
}

}  // namespace
