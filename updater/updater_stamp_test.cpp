/*
 * Checks that the updater's stamp edits config.json in playerPath, not in the working directory,
 * changes only the value under the given key, and logs two fixed lines.
 */
#include "updater/updater_stamp.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/updater_test_support.h"
#include "updater/updater_settings.h"

TEST(UpdaterUpdateVersionStr, StampsConfigOfThePlayerFolderOnlyUnderTheMarkerKey) {
  struct Case {
    std::string oldText, newText, marker, want;
  };
  // The input has LF line ends, while each expected output has CRLF, so the stamp rewrites every
  // line end too.
  const std::string config =
      "{\n  \"version\": \"1.2\",\n  \"version_fm\": \"1.2.5_x64\",\n"
      "  \"version_q9\": \"1.2_x64\"\n}\n";
  // In both cases "version_q9" holds text that also contains "1.2" and stays unchanged, so only
  // the marker key's value is replaced.
  const std::vector<Case> cases = {
      {"1.2", "1.3", "version",
       "{\r\n  \"version\": \"1.3\",\r\n  \"version_fm\": \"1.2.5_x64\",\r\n"
       "  \"version_q9\": \"1.2_x64\"\r\n}\r\n"},
      {"1.2.5_x64", "2.0_x64", "version_fm",
       "{\r\n  \"version\": \"1.2\",\r\n  \"version_fm\": \"2.0_x64\",\r\n"
       "  \"version_q9\": \"1.2_x64\"\r\n}\r\n"},
  };
  for (const Case& c : cases) {
    // Restores playerPath and the other updater globals when each case ends.
    SavedUpdaterGlobals saved;
    TempDir player;
    TempDir elsewhere;
    playerPath = player.path();
    writeFile(player / "config.json", config);
    writeFile(elsewhere / "config.json", config);
    // A write relative to the working directory would land in the copy in elsewhere, which must
    // stay as written.
    ScopedCwd cwd(elsewhere.path());
    LogCapture log;

    updateVersionStr(c.oldText, c.newText, c.marker);

    EXPECT_EQ(c.want, readFile(player / "config.json")) << c.marker;
    EXPECT_EQ(config, readFile(elsewhere / "config.json")) << c.marker;
    EXPECT_EQ((std::vector<std::string>{"Updating version in config.json",
                                        "Version " + c.newText + " in config.json updated"}),
              log.messages());
  }
}
