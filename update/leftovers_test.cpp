/*
 * Exercises removeLeftoversOfEndedRuns over a player folder and a temporary folder that TMPDIR
 * points at, and removePartialDownloadsOfEndedRuns over a files folder. Each test lays out files
 * like those an interrupted run leaves, beside files that must stay, runs the clean-up, then
 * compares sorted folder trees and logged lines. Runs still going are held open by a package
 * workspace, a locked copy, a paused atomic copy and held locks; all of them must survive. Links
 * placed where a folder is expected check that removal never follows them.
 */
#include "update/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/file_write.h"
#include "tests/support/held_write.h"
#include "tests/support/lock_holder.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_test_support.h"
#include "update/package.h"

namespace fs = std::filesystem;

namespace {

// A whole JSON object, and one cut off mid-value as an interrupted write would leave it.
const char* const kConfig = "{\n  \"version_q9\": \"2.71.07_x64\",\n  \"token\": \"abc\"\n}\n";
const char* const kCut = "{\n  \"version_q9\": \"2.71";

// A player folder and a temporary folder of its own (TMPDIR while the object lives).
struct Folders {
  TempDir player;
  TempDir temp;
  // Members initialize in declaration order, so temp exists before its path is read here; TMPDIR
  // points the package-folder search at temp.
  ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
};

// Every file and folder under `dir`, relative to it, sorted.
std::vector<std::string> treeOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // generic_string gives '/' separators as in the expected lists, and the sort below makes
    // comparisons independent of directory read order.
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Removed: the sorvo-tmp temporaries in the player folder and in resources, config.json~
// (config.json reads whole) and both sorvo-update- folders. Kept: a name with another suffix and a
// sorvo-tmp file in files/, since only the player folder and resources are searched. Also kept are
// a folder with another prefix and a .part file outside a package folder.
TEST(RemoveLeftoversOfEndedRuns, RemovesWhatEndedRunsLeftAndNothingElse) {
  Folders f;
  writeFile(f.player / "config.json", kConfig);
  writeFile(f.player / "config.json~", kConfig);
  writeFile(f.player / "config.json.sorvo-tmp-Q3zK9p", kCut);
  writeFile(f.player / "SorvoPlayerFileManager.sorvo-tmp-BzCtxc", "\177ELF partial");
  writeFile(f.player / "resources/app.asar.sorvo-tmp-a1B2c3", "partial");
  writeFile(f.temp / "sorvo-update-Ab3dE9/SorvoPlayerFileManager_x64.part", "partial");
  writeFile(f.temp / "sorvo-update-Zz0000/app.asar", "unpacked");
  // What the user and other programs keep there.
  for (const char* name : {"SorvoPlayerFileManager", "updateq9.log", "notes.txt.Q3zK9p",
                           "resources/app.asar", "files/snapshot_state.json.sorvo-tmp-A1b2C3"}) {
    writeFile(f.player / name, "kept");
  }
  writeFile(f.temp / "sorvo-test-ABCDEF/x", "kept");
  writeFile(f.temp / "other.part", "kept");
  LogCapture log;

  removeLeftoversOfEndedRuns(f.player.path());

  EXPECT_EQ(
      (std::vector<std::string>{"SorvoPlayerFileManager", "config.json", "files",
                                "files/snapshot_state.json.sorvo-tmp-A1b2C3", "notes.txt.Q3zK9p",
                                "resources", "resources/app.asar", "updateq9.log"}),
      treeOf(f.player.path()));
  EXPECT_EQ((std::vector<std::string>{"other.part", "sorvo-test-ABCDEF", "sorvo-test-ABCDEF/x"}),
            treeOf(f.temp.path()));
  std::vector<std::string> messages = log.messages();
  // Sorted because the order of removals within and across folders is not fixed.
  std::sort(messages.begin(), messages.end());
  const std::string removed = "Arquivo temporario de execucao interrompida, removido: ";
  const std::string removedFolder = "Pasta temporaria de execucao interrompida, removida: ";
  EXPECT_EQ((std::vector<std::string>{
                removed + (f.player / "SorvoPlayerFileManager.sorvo-tmp-BzCtxc").string(),
                removed + (f.player / "config.json.sorvo-tmp-Q3zK9p").string(),
                removed + (f.player / "config.json~").string(),
                removed + (f.player / "resources/app.asar.sorvo-tmp-a1B2c3").string(),
                removedFolder + (f.temp / "sorvo-update-Ab3dE9").string(),
                removedFolder + (f.temp / "sorvo-update-Zz0000").string(),
            }),
            messages);
}

// config.json~ goes only when config.json reads as one JSON object with nothing after it, whatever
// the copy holds. When config.json fails that (cut, missing, trailing text, an array) and the copy
// passes, both stay and the "Mantendo" line is logged. When both fail, or there is no copy,
// nothing is logged.
TEST(RemoveLeftoversOfEndedRuns, KeepsTheStampCopyUnlessConfigReadsWhole) {
  struct Case {
    std::string what;
    std::optional<std::string> config, backup;  // nullopt: no such file
    bool backupRemoved;
    bool logsKept;  // "Mantendo ..." logged
  };
  const std::vector<Case> cases = {
      {"config whole", kConfig, kConfig, true, false},
      {"config whole, copy cut", kConfig, kCut, true, false},
      {"config cut, copy whole", kCut, kConfig, false, true},
      {"config missing, copy whole", std::nullopt, kConfig, false, true},
      {"config with text after the object", std::string(kConfig) + "}", kConfig, false, true},
      {"config an array", "[1]", kConfig, false, true},
      {"config and copy cut", kCut, kCut, false, false},
      {"no copy", kConfig, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    Folders f;
    if (c.config) writeFile(f.player / "config.json", *c.config);
    if (c.backup) writeFile(f.player / "config.json~", *c.backup);
    LogCapture log;
    removeLeftoversOfEndedRuns(f.player.path());
    if (c.config) {
      EXPECT_EQ(*c.config, readFile(f.player / "config.json")) << c.what;
    }
    EXPECT_EQ(c.backup && !c.backupRemoved, fs::exists(f.player / "config.json~")) << c.what;
    std::vector<std::string> want;
    if (c.backupRemoved) {
      want.push_back("Arquivo temporario de execucao interrompida, removido: " +
                     (f.player / "config.json~").string());
    }
    if (c.logsKept) {
      want.push_back("Mantendo " + (f.player / "config.json~").string() + ": " +
                     (f.player / "config.json").string() +
                     " nao pode ser lido como JSON e config.json~ sim");
    }
    EXPECT_EQ(want, log.messages()) << c.what;
  }
}

// Each temporary, copy and folder here belongs to a run still going and is held locked. So the
// clean-up must change and log nothing, even though config.json reads whole and would otherwise
// free config.json~.
TEST(RemoveLeftoversOfEndedRuns, ALiveRunKeepsItsTemporariesAndPackageFolder) {
  Folders f;
  writeFile(f.player / "config.json", kConfig);
  // A run of this process: its package folder, a stamp's copy and an install still copying.
  const PackageWorkspace workspace;
  writeFile(workspace.path() / "app_xx.part", "downloading");
  LockedCopy stampCopy(f.player / "config.json~");
  stampCopy.write(kConfig, std::nullopt);
  // The install waits once its temporary is prepared (and so locked) until the clean-up is done.
  writeFile(f.player / "source", "half done");
  fs::create_directories(f.player / "resources");
  WriteHeldWhilePrepared held;
  std::thread install(
      [&] { copyFileAtomically(f.player / "source", f.player / "resources" / "app.asar"); });
  // The copy runs in its own thread and pauses once its temporary exists in resources; this
  // returns only then, so the clean-up below meets it.
  held.waitUntilHeld();
  // A run of another process: its package folder and an install's temporary.
  writeFile(f.temp / "sorvo-update-Other1/SorvoPlayerFileManager", "unpacked");
  const LockHolder otherFolder(f.temp / "sorvo-update-Other1");
  writeFile(f.player / "updateq9.sorvo-tmp-Other2", "copying");
  const LockHolder otherTemporary(f.player / "updateq9.sorvo-tmp-Other2");
  ASSERT_TRUE(otherFolder.holds() && otherTemporary.holds());
  const std::vector<std::string> playerBefore = treeOf(f.player.path());
  const std::vector<std::string> tempBefore = treeOf(f.temp.path());
  // The install's temporary is the only entry in resources at this point.
  ASSERT_EQ(1u, treeOf(f.player / "resources").size());
  LogCapture log;

  removeLeftoversOfEndedRuns(f.player.path());

  EXPECT_EQ(playerBefore, treeOf(f.player.path()));
  EXPECT_EQ(tempBefore, treeOf(f.temp.path()));
  EXPECT_TRUE(log.messages().empty()) << log.text();
  // Once released, the paused install finishes and app.asar holds the source's content, showing
  // its temporary was not removed from under it.
  held.release();
  install.join();
  EXPECT_EQ("half done", readFile(f.player / "resources" / "app.asar"));
  stampCopy.remove();
  EXPECT_FALSE(fs::exists(f.player / "config.json~"));
}

TEST(RemovePartialDownloadsOfEndedRuns, RemovesOnlyTheFilesAMediaDownloadWritesTo) {
  TempDir files;
  const std::vector<std::string> removed = {"101.ruvo.part", "s12.ruvo.part",
                                            "artworks/301.ruvo.part", "artworks/b7.part"};
  for (const std::string& name : removed) writeFile(files / name, "partial");
  // What the user and other programs keep in a files folder they share, and what is no file.
  writeFile(files / "101.ruvo", "whole");
  writeFile(files / "notes.part", "kept");
  writeFile(files / "sub/9.ruvo.part", "kept");
  fs::create_directories(files / "folder.ruvo.part");
  fs::create_symlink(files / "101.ruvo", files / "link.ruvo.part");
  // artworks/ already exists, made by the writes above.
  fs::create_symlink(files / "101.ruvo", files / "artworks" / "link.part");
  std::vector<std::string> kept = treeOf(files.path());
  // The expected tree is the one before the run minus the four names removed.
  for (const std::string& name : removed) kept.erase(std::find(kept.begin(), kept.end(), name));
  LogCapture log;

  removePartialDownloadsOfEndedRuns(files.path());

  EXPECT_EQ(kept, treeOf(files.path()));
  std::vector<std::string> lines = log.messages();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (const std::string& name : removed) {
    want.push_back("Arquivo temporario de execucao interrompida, removido: " +
                   (files / name).string());
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, lines);

  // A files folder without its artworks folder, or one that cannot be read, gives nothing.
  const TempDir empty;
  log.clear();
  removePartialDownloadsOfEndedRuns(empty.path());
  removePartialDownloadsOfEndedRuns(empty / "missing");
  EXPECT_TRUE(log.messages().empty()) << log.text();
}

TEST(RemovePartialDownloadsOfEndedRuns, NeverRemovesThroughALinkInPlaceOfTheArtworksFolder) {
  // Another account that may write in the files folder puts a link to a folder of its choice
  // (here the player folder) where artworks/ was: nothing there is the files folder's.
  TempDir files;
  TempDir player;
  writeFile(player / "SorvoPlayer.part", "the player's own");
  writeFile(player / "7.ruvo.part", "the player's own");
  fs::create_symlink(player.path(), files / "artworks");
  writeFile(files / "101.ruvo.part", "partial");
  const std::vector<std::string> playerBefore = treeOf(player.path());
  LogCapture log;

  removePartialDownloadsOfEndedRuns(files.path());

  // Nothing reached through the link in place of artworks/ is removed, while the top-level partial
  // below still is.
  EXPECT_EQ(playerBefore, treeOf(player.path()));
  EXPECT_FALSE(fs::exists(files / "101.ruvo.part"));
  EXPECT_EQ(std::vector<std::string>{"Arquivo temporario de execucao interrompida, removido: " +
                                     (files / "101.ruvo.part").string()},
            log.messages());
}
