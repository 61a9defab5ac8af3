/*
 * Checks that both resolvers take the folder from the working directory and the program from the
 * part after the name's last "/" (else "\"), with the own name standing in for an empty part. Each
 * test first enters a temporary folder, so the expected folder is known.
 */
#include "common/program_paths.h"

#include <gtest/gtest.h>

#include "common/globals.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(GetProgramPaths, UsesTheWorkingDirectoryNotTheExecutablesFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Taken from current_path, the same call resolveProgramPaths makes, rather than from dir.path(),
  // so both sides share one form.
  const auto here = std::filesystem::current_path();
  struct Case {
    std::string name;
    std::filesystem::path wantFull;
  };
  // In "C:/tools\\prog.exe" the last "/" sits at index 2, so "\" is never searched and the
  // file-name part keeps its backslash: "tools\\prog.exe".
  const Case cases[] = {
      {"/opt/player/SorvoPlayerFileManager", here / "SorvoPlayerFileManager"},
      {"SorvoPlayerFileManager.exe", here / "SorvoPlayerFileManager.exe"},
      {"C:\\Player\\SorvoPlayerFileManager.exe", here / "SorvoPlayerFileManager.exe"},
      {"C:/tools\\prog.exe", here / "tools\\prog.exe"},  // cut at the last "/"
      {"", here / "SorvoPlayerFileManager"},   // no name: the program's own, not the folder
      {"/", here / "SorvoPlayerFileManager"},  // nor an empty file-name part
      {"/opt/player/", here / "SorvoPlayerFileManager"},
      {"C:\\Player\\", here / "SorvoPlayerFileManager"},
  };
  for (const auto& c : cases) {
    getProgramPaths(c.name);
    EXPECT_EQ(here, exeDirPath) << c.name;
    EXPECT_EQ(c.wantFull, exeFullPath) << c.name;
  }
  // Puts the globals back to "." so they no longer name this test's temporary folder.
  exeDirPath = exeFullPath = ".";
}

TEST(ResolveProgramPaths, FillsTheGivenPaths) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const auto here = std::filesystem::current_path();
  const struct {
    std::string name;
    std::filesystem::path wantFull;
  } cases[] = {
      {"./bin/updateq9", here / "updateq9"},
      {"", here / "updateq9"},  // the own name stands in for a missing one
      {"bin/", here / "updateq9"},
  };
  for (const auto& c : cases) {
    std::filesystem::path playerPath, exePath;
    resolveProgramPaths(c.name, "updateq9", playerPath, exePath);
    EXPECT_EQ(here, playerPath) << c.name;
    EXPECT_EQ(c.wantFull, exePath) << c.name;
  }
}

}  // namespace
