#include "filemanager/cache_cleanup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The order in which a recursive walk of `folder` meets its entries (directory order here).
std::vector<fs::path> walkOrder(const fs::path& folder) {
  std::vector<fs::path> order;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) order.push_back(entry.path());
  return order;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const auto& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// How many of `lines` start with `prefix`.
std::ptrdiff_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// ---- The cleanup's cases: a files folder with kept files (k0.ruvo ... of 100 bytes each, so
// that any of them would be the first one removed if it were taken for an old file) and old files.

struct OldSpec {
  std::string path;  // below the files folder
  std::uint64_t size;
  bool locked = false;  // its folder forbids removal (only for the unprivileged cases)
};

// An entry whose size cannot be read.
enum class Unreadable { Pipe, DanglingLink, LinkToItself };

struct UnreadableSpec {
  std::string path;  // below the files folder
  Unreadable kind;
};

struct CleanupCase {
  const char* what;
  int kept;                           // kept files on disk
  std::vector<std::string> keepOnly;  // further keep entries, not on disk
  std::vector<OldSpec> old;
  std::uint32_t cacheSize;
  bool artworkStep;                      // deleteOldArtworks is expected to run
  std::vector<std::string> artworkLog;   // "+path" removed, "-path" failed; walk order applies
  std::array<std::uint32_t, 5> tallies;  // K, O, K + O, cache size, files to remove
  std::vector<std::string> largestLog;   // "+path" removed, "-path" failed, in this order
  int finalTotal;                        // the closing "Total de Arquivos: " figure, -1: none
  std::vector<UnreadableSpec> unreadable = {};  // left alone: neither old files nor removed
};

struct CleanupFixture {
  TempDir temp;
  fs::path folder = temp.path() / "files";
  std::list<fs::path> keep;

  explicit CleanupFixture(const CleanupCase& c) {
    fs::create_directories(folder);
    for (int i = 0; i < c.kept; ++i) {
      const fs::path path = folder / ("k" + std::to_string(i) + ".ruvo");
      writeFile(path, std::string(100, 'k'));
      keep.push_back(path);
    }
    for (const auto& name : c.keepOnly) keep.push_back(folder / name);
    for (const auto& file : c.old) writeFile(folder / file.path, std::string(file.size, 'o'));
    for (const auto& entry : c.unreadable) {
      const fs::path path = folder / entry.path;
      fs::create_directories(path.parent_path());
      switch (entry.kind) {
        case Unreadable::Pipe:
          if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
          break;
        case Unreadable::DanglingLink:
          fs::create_symlink(path.parent_path() / "gone", path);
          break;
        case Unreadable::LinkToItself:
          fs::create_symlink(path, path);
          break;
      }
    }
  }

  // The log that the case expects, the artwork lines in the order of the walk.
  std::vector<std::string> expectedLog(const CleanupCase& c) const {
    std::vector<std::string> lines;
    auto line = [this](const std::string& step, const char* removed, const char* failed) {
      return (step[0] == '+' ? removed : failed) + (folder / step.substr(1)).string();
    };
    if (c.artworkStep) {
      lines.push_back("Verificando remocao capas antigas ...");
      int count = 0;
      for (const auto& met : walkOrder(folder)) {
        for (const auto& step : c.artworkLog) {
          if (folder / step.substr(1) != met) continue;
          lines.push_back(line(step, "Capa antiga, removida: ", "Erro removendo capa: "));
          if (step[0] == '+') ++count;
        }
      }
      lines.push_back("Capas antigas removidas: " + std::to_string(count));
    }
    lines.push_back("Numero de Downloads do Snapshot: " + std::to_string(c.tallies[0]));
    lines.push_back("Numero de Arquivos Antigos: " + std::to_string(c.tallies[1]));
    lines.push_back("Total de Arquivos: " + std::to_string(c.tallies[2]));
    lines.push_back("Cache size: " + std::to_string(c.tallies[3]));
    lines.push_back("Numero arquivos para remover: " + std::to_string(c.tallies[4]));
    for (const auto& step : c.largestLog) {
      lines.push_back(
          line(step, "Arquivo extra, ou antigo, removido: ", "Erro removendo arquivo: "));
    }
    if (c.finalTotal >= 0) lines.push_back("Total de Arquivos: " + std::to_string(c.finalTotal));
    return lines;
  }

  // Every kept file is still there; an old file is gone exactly when the case removes it.
  void expectFilesLeft(const CleanupCase& c) const {
    for (int i = 0; i < c.kept; ++i) {
      const fs::path path = folder / ("k" + std::to_string(i) + ".ruvo");
      EXPECT_TRUE(fs::exists(path)) << c.what << ": kept file removed: " << path;
    }
    std::set<std::string> removed;
    for (const auto* log : {&c.artworkLog, &c.largestLog}) {
      for (const auto& step : *log) {
        if (step[0] == '+') removed.insert(step.substr(1));
      }
    }
    for (const auto& file : c.old) {
      EXPECT_EQ(removed.count(file.path) == 0, fs::exists(folder / file.path))
          << c.what << ": " << file.path;
    }
    for (const auto& entry : c.unreadable) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder / entry.path)))
          << c.what << ": unreadable entry removed: " << entry.path;
    }
  }
};

// clang-format off
const std::vector<CleanupCase> kCleanupCases = {
    {"below the cache size nothing is removed", 10, {},
     {{"1.ruvo", 1}, {"2.ruvo", 2}, {"3.ruvo", 3}, {"artworks/4.ruvo", 4}, {"s5.ruvo", 5}},
     2000, false, {}, {10, 5, 15, 2000, 0}, {}, -1},
    {"a cache size equal to the count removes nothing, artworks included", 3, {},
     {{"artworks/7.ruvo", 5}, {"9.ruvo", 3}},
     5, false, {}, {3, 2, 5, 5, 0}, {}, -1},
    {"one over the cache size removes the largest old file", 8, {},
     {{"a.ruvo", 4}, {"b.ruvo", 4}, {"c.ruvo", 9}},
     10, true, {}, {8, 3, 11, 10, 1}, {"+c.ruvo"}, 10},
    {"every old artwork goes first, even when fewer would do", 6, {},
     {{"artworks/1.ruvo", 50}, {"artworks/2.ruvo", 1}, {"artworks/b3", 2},
      {"x.ruvo", 3}, {"y.ruvo", 4}, {"z.ruvo.part", 5}},
     10, true, {"+artworks/1.ruvo", "+artworks/2.ruvo", "+artworks/b3"}, {6, 3, 9, 10, 0}, {}, -1},
    {"after the artworks the largest old files go", 6, {},
     {{"artworks/1.ruvo", 1}, {"p.ruvo", 7}, {"q.ruvo", 3}, {"r.ruvo", 5}},
     8, true, {"+artworks/1.ruvo"}, {6, 3, 9, 8, 1}, {"+p.ruvo"}, 8},
    {"when the kept files alone reach the cache size every old file goes", 8, {},
     {{"w.ruvo", 2}, {"x.ruvo", 4}, {"y.ruvo", 1}, {"z.ruvo", 3}},
     5, true, {}, {8, 4, 12, 5, 4}, {"+x.ruvo", "+z.ruvo", "+w.ruvo", "+y.ruvo"}, 8},
    {"files at any depth are old files, their folders are not", 1, {},
     {{"a/top.ruvo", 2}, {"a/b/mid.ruvo", 4}, {"a/b/c/deep.ruvo", 6}},
     2, true, {}, {1, 3, 4, 2, 2}, {"+a/b/c/deep.ruvo", "+a/b/mid.ruvo"}, 2},
    {"a capitalised artworks folder is neither the kept one nor an artwork", 1,
     {"artworks/1.ruvo"},
     {{"Artworks/1.ruvo", 3}, {"other.ruvo", 1}},
     3, true, {}, {2, 2, 4, 3, 1}, {"+Artworks/1.ruvo"}, 3},
    {"an entry twice in the keep list counts twice", 2, {"k0.ruvo"},
     {{"o.ruvo", 1}},
     3, true, {}, {3, 1, 4, 3, 1}, {"+o.ruvo"}, 3},
    {"with an empty keep list the count is the old files", 0, {},
     {{"a.ruvo", 1}, {"b.ruvo", 2}},
     1, true, {}, {0, 2, 2, 1, 1}, {"+b.ruvo"}, 1},
    {"a pipe is left alone and not counted", 2, {},
     {{"a.ruvo", 4}, {"b.ruvo", 9}},
     3, true, {}, {2, 2, 4, 3, 1}, {"+b.ruvo"}, 3,
     {{"pipe", Unreadable::Pipe}}},
    {"dangling links at any depth are left alone, artworks and large files still go", 1, {},
     {{"artworks/1.ruvo", 2}, {"sub/x.ruvo", 5}, {"y.ruvo", 3}},
     2, true, {"+artworks/1.ruvo"}, {1, 2, 3, 2, 1}, {"+sub/x.ruvo"}, 2,
     {{"sub/deep/gone.ruvo", Unreadable::DanglingLink},
      {"artworks/gone.ruvo", Unreadable::DanglingLink}}},
    {"a link to itself is left alone and not counted", 1, {},
     {{"z.ruvo", 1}},
     1, true, {}, {1, 1, 2, 1, 1}, {"+z.ruvo"}, 1,
     {{"loop", Unreadable::LinkToItself}}},
};
// clang-format on

TEST(DeleteOldFiles, AppliesTheCacheSize) {
  for (const auto& c : kCleanupCases) {
    CleanupFixture fixture(c);
    const auto expected = fixture.expectedLog(c);  // walked while every file is there
    LogCapture capture;
    EXPECT_NO_THROW(deleteOldFiles(fixture.folder, &fixture.keep, c.cacheSize)) << c.what;
    EXPECT_EQ(expected, logMessages(capture.text())) << c.what;
    fixture.expectFilesLeft(c);
  }
}

TEST(DeleteOldFiles, EqualSizesGoInTheOrderOfTheWalk) {
  TempDir temp;
  std::list<fs::path> keep;
  for (const char* name : {"a.ruvo", "b.ruvo", "sub/c.ruvo", "d.ruvo"}) {
    writeFile(temp / name, "12345");
  }
  writeFile(temp / "small.ruvo", "1");
  std::vector<fs::path> sameSize;
  for (const auto& path : walkOrder(temp.path())) {
    if (fs::is_regular_file(path) && fs::file_size(path) == 5) sameSize.push_back(path);
  }
  ASSERT_EQ(4u, sameSize.size());

  LogCapture capture;
  deleteOldFiles(temp.path(), &keep, 3);  // 5 old files: 2 to remove

  const auto lines = logMessages(capture.text());
  ASSERT_EQ(10u, lines.size()) << capture.text();
  EXPECT_EQ("Arquivo extra, ou antigo, removido: " + sameSize[0].string(), lines[7]);
  EXPECT_EQ("Arquivo extra, ou antigo, removido: " + sameSize[1].string(), lines[8]);
  EXPECT_FALSE(fs::exists(sameSize[0]));
  EXPECT_FALSE(fs::exists(sameSize[1]));
  EXPECT_TRUE(fs::exists(sameSize[2]));
  EXPECT_TRUE(fs::exists(sameSize[3]));
  EXPECT_TRUE(fs::exists(temp / "small.ruvo"));
}

TEST(DeleteOldFiles, MatchesTheKeepListByPathWithLetterCaseCounting) {
  TempDir temp;
  const fs::path folder = temp / "files";
  writeFile(folder / "sub" / "kept.ruvo", "1");
  writeFile(folder / "case.ruvo", "1");
  const std::list<fs::path> keep = {fs::path(folder.string() + "//sub//kept.ruvo"),
                                    folder / "CASE.ruvo"};

  LogCapture capture;
  deleteOldFiles(folder, &keep, 1);

  EXPECT_TRUE(fs::exists(folder / "sub" / "kept.ruvo"));
  EXPECT_FALSE(fs::exists(folder / "case.ruvo"));
  const auto lines = logMessages(capture.text());
  EXPECT_TRUE(contains(lines, "Numero de Arquivos Antigos: 1")) << capture.text();
  EXPECT_TRUE(
      contains(lines, "Arquivo extra, ou antigo, removido: " + (folder / "case.ruvo").string()))
      << capture.text();
}

TEST(DeleteOldFiles, AFilesFolderNamedWithArtworksMakesEveryOldFileAnArtwork) {
  TempDir temp;
  const fs::path folder = temp / "myartworks";
  writeFile(folder / "kept.ruvo", "1");
  writeFile(folder / "x.ruvo", "1");
  writeFile(folder / "sub" / "y.ruvo", "22");
  const std::list<fs::path> keep = {folder / "kept.ruvo"};

  LogCapture capture;
  deleteOldFiles(folder, &keep, 1);

  EXPECT_TRUE(fs::exists(folder / "kept.ruvo"));
  EXPECT_FALSE(fs::exists(folder / "x.ruvo"));
  EXPECT_FALSE(fs::exists(folder / "sub" / "y.ruvo"));
  const auto lines = logMessages(capture.text());
  ASSERT_EQ(9u, lines.size()) << capture.text();
  EXPECT_EQ("Capas antigas removidas: 2", lines[3]);
  EXPECT_EQ("Numero de Arquivos Antigos: 0", lines[5]);
  EXPECT_EQ("Numero arquivos para remover: 0", lines[8]);
}

TEST(DeleteOldFiles, ARelativeFolderGivesRelativePaths) {
  TempDir temp;
  ScopedCwd cwd(temp.path());
  writeFile("files/kept.ruvo", "1");
  writeFile("files/old.ruvo", "1");
  const std::list<fs::path> keep = {fs::path("files") / "kept.ruvo"};

  LogCapture capture;
  deleteOldFiles("files", &keep, 1);

  EXPECT_TRUE(fs::exists("files/kept.ruvo"));
  EXPECT_FALSE(fs::exists("files/old.ruvo"));
  EXPECT_TRUE(
      contains(logMessages(capture.text()), "Arquivo extra, ou antigo, removido: files/old.ruvo"))
      << capture.text();
}

TEST(DeleteOldFiles, TakesLinksToFilesAsOldFilesAndDoesNotEnterLinksToFolders) {
  TempDir temp;
  const fs::path outside = temp / "outside";
  const fs::path folder = temp / "files";
  writeFile(outside / "target.ruvo", std::string(50, 't'));
  writeFile(outside / "other.ruvo", std::string(60, 't'));
  writeFile(folder / "plain.ruvo", std::string(10, 'p'));
  fs::create_symlink(outside / "target.ruvo", folder / "filelink");
  fs::create_directory_symlink(outside, folder / "dirlink");
  const std::list<fs::path> keep;

  LogCapture capture;
  deleteOldFiles(folder, &keep, 1);

  const auto lines = logMessages(capture.text());
  EXPECT_TRUE(contains(lines, "Numero de Arquivos Antigos: 2")) << capture.text();
  EXPECT_TRUE(
      contains(lines, "Arquivo extra, ou antigo, removido: " + (folder / "filelink").string()))
      << capture.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "filelink")));
  EXPECT_TRUE(fs::exists(outside / "target.ruvo"));
  EXPECT_TRUE(fs::exists(outside / "other.ruvo"));
  EXPECT_TRUE(fs::exists(folder / "plain.ruvo"));
  EXPECT_TRUE(fs::is_symlink(folder / "dirlink"));
}

// ---- A files folder that is, or holds, the player folder: trimming it would remove the
// installation (programs, logs, config.json), so nothing in it is removed.

// Every entry under `folder` that is not a folder (links not followed), relative to it.
std::set<std::string> entriesUnder(const fs::path& folder) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory() || entry.is_symlink()) {
      entries.insert(entry.path().lexically_relative(folder).generic_string());
    }
  }
  return entries;
}

TEST(DeleteOldFiles, NeverTrimsAFilesFolderThatIsOrHoldsThePlayerFolder) {
  struct Case {
    const char* what;
    std::string player;  // the player folder, below the test's folder
    std::string folder;  // the files folder as given, below the test's folder ("" for itself)
    bool inPlayer;       // `folder` is given relative to the player folder as working directory
    bool skipped;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"the player folder itself", "player", "player", false, true},
      {"the player folder as \".\"", "player", ".", true, true},
      {"the player folder with a final separator", "player", "player/", false, true},
      {"the player folder through \"..\"", "player", "player/files/..", false, true},
      {"a folder that holds the player folder", "player", "", false, true},
      {"a link to the player folder", "player", "playerlink", false, true},
      {"the player folder named through a link", "playerlink", "player", false, true},
      {"a link to a folder that holds it", "player", "toplink", false, true},
      {"a folder inside the player folder is trimmed", "player", "player/files", false, false},
      {"a folder named like the player folder is trimmed", "player", "player2", false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path top = temp / "top";
    writeFile(top / "player" / "SorvoPlayer", std::string(300, 'p'));
    writeFile(top / "player" / "updateq9", std::string(200, 'u'));
    writeFile(top / "player" / "config.json", "{}");
    writeFile(top / "player" / "SorvoPlayerFileManager.log", "log");
    for (const char* media : {"player/files", "player2"}) {
      writeFile(top / media / "old.ruvo", "12345");
      writeFile(top / media / "other.ruvo", "123");
    }
    fs::create_directory_symlink(top / "player", top / "playerlink");
    fs::create_directory_symlink(top, temp / "toplink");
    const std::set<std::string> before = entriesUnder(temp.path());

    const fs::path player = top / c.player;
    const fs::path folder = c.inPlayer              ? fs::path(c.folder)
                            : c.folder == "toplink" ? temp / "toplink"
                                                    : top / c.folder;
    const ScopedOverride playerFolder(exeDirPath, player);
    ScopedCwd cwd(top / "player");
    const std::list<fs::path> keep;
    LogCapture capture;
    EXPECT_NO_THROW(deleteOldFiles(folder, &keep, 1)) << c.what;

    std::set<std::string> left = before;
    if (c.skipped) {
      EXPECT_EQ(
          std::vector<std::string>{"Remocao de arquivos antigos ignorada em " + folder.string() +
                                   ": a pasta inclui a pasta do player " + player.string()},
          logMessages(capture.text()))
          << c.what;
    } else {
      EXPECT_TRUE(contains(logMessages(capture.text()),
                           "Arquivo extra, ou antigo, removido: " + (folder / "old.ruvo").string()))
          << c.what << "\n"
          << capture.text();
      left.erase(fs::relative(folder / "old.ruvo", temp.path()).generic_string());
    }
    EXPECT_EQ(left, entriesUnder(temp.path())) << c.what;
  }
}

TEST(DeleteOldFiles, RaisesWhenTheFolderCannotBeWalked) {
  TempDir temp;
  const std::list<fs::path> keep;

  LogCapture capture;
  EXPECT_THROW(deleteOldFiles(temp / "missing", &keep, 1), fs::filesystem_error);
  EXPECT_EQ("", capture.text());
}

// ---- Cases that need a child process of their own: one that gives up root's rights (root may
// read and remove any file) or one with mounts of its own.

constexpr uid_t kNobody = 65534;

struct ChildOutcome {
  std::string skipped;  // why the child could not be made ready: the work did not run
  std::string error;    // what the work threw, if anything
  std::string log;
};

// Runs `work` in a child process once `prepare` has made the child ready (it returns why it could
// not, or nothing), and brings back what the work threw and logged.
ChildOutcome runInChild(const std::function<std::string()>& prepare,
                        const std::function<void()>& work) {
  const std::string out = outputOfChild([&] {
    const std::string skipped = prepare();
    std::string error;
    std::string log;
    if (skipped.empty()) {
      LogCapture capture;
      try {
        work();
      } catch (const std::exception& e) {
        error = e.what();
      }
      log = capture.text();
    }
    return skipped + '\0' + error + '\0' + log;
  });
  ChildOutcome outcome;
  const auto first = out.find('\0');
  const auto second = out.find('\0', first + 1);
  outcome.skipped = out.substr(0, first);
  outcome.error = out.substr(first + 1, second - first - 1);
  outcome.log = out.substr(second + 1);
  return outcome;
}

// Gives up root's rights in a child process made for it: it becomes the user nobody when we are
// root, and stays ourselves otherwise. Empty when done; otherwise why not.
std::string becomeUnprivileged() {
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    return "cannot run a child process as user nobody";
  }
  return {};
}

// Runs `work` in a child process without root's rights (see becomeUnprivileged).
ChildOutcome runUnprivileged(const std::function<void()>& work) {
  return runInChild(becomeUnprivileged, work);
}

// ---- Removals that fail: the child meets a folder that forbids removal.

// Opens every folder of `fixture` to the child, closes the folders of locked files to it, and
// undoes both on destruction so that the temporary folder can be removed.
class FolderRights {
 public:
  FolderRights(const CleanupFixture& fixture, const CleanupCase& c) : fixture_(fixture) {
    fs::permissions(fixture.temp.path(), fs::perms(0755));
    setAll(fs::perms::all);
    for (const auto& file : c.old) {
      if (file.locked) fs::permissions((fixture.folder / file.path).parent_path(), fs::perms(0555));
    }
  }
  ~FolderRights() { setAll(fs::perms(0755)); }

 private:
  void setAll(fs::perms perms) {
    fs::permissions(fixture_.folder, perms);
    for (const auto& path : walkOrder(fixture_.folder)) {
      if (fs::is_directory(path)) fs::permissions(path, perms);
    }
  }
  const CleanupFixture& fixture_;
};

// clang-format off
const std::vector<CleanupCase> kFailingRemovalCases = {
    {"a file that cannot be removed is replaced by the next smaller one", 2, {},
     {{"locked/big.ruvo", 9, true}, {"mid.ruvo", 5}, {"small.ruvo", 1}},
     4, true, {}, {2, 3, 5, 4, 1}, {"-locked/big.ruvo", "+mid.ruvo"}, 4},
    {"when the list runs out the closing total is still the planned one", 0, {},
     {{"locked/a.ruvo", 9, true}, {"locked/b.ruvo", 8, true}, {"c.ruvo", 1}},
     1, true, {}, {0, 3, 3, 1, 2}, {"-locked/a.ruvo", "-locked/b.ruvo", "+c.ruvo"}, 1},
    {"an artwork that cannot be removed is tried again by size", 1, {},
     {{"locked/artworks/1.ruvo", 9, true}, {"artworks/2.ruvo", 1}, {"x.ruvo", 5}, {"y.ruvo", 3}},
     2, true, {"-locked/artworks/1.ruvo", "+artworks/2.ruvo"}, {1, 3, 4, 2, 2},
     {"-locked/artworks/1.ruvo", "+x.ruvo", "+y.ruvo"}, 2},
};
// clang-format on

TEST(DeleteOldFiles, LogsAndPassesOverFilesThatCannotBeRemoved) {
  for (const auto& c : kFailingRemovalCases) {
    CleanupFixture fixture(c);
    const auto expected = fixture.expectedLog(c);  // walked while every file is there
    FolderRights rights(fixture, c);
    // A player folder the child may examine, wherever the tests run from.
    const fs::path player = fixture.temp / "player";
    fs::create_directory(player);
    const ScopedOverride playerFolder(exeDirPath, player);
    const ChildOutcome outcome =
        runUnprivileged([&] { deleteOldFiles(fixture.folder, &fixture.keep, c.cacheSize); });
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
    EXPECT_EQ("", outcome.error) << c.what;
    EXPECT_EQ(expected, logMessages(outcome.log)) << c.what;
    fixture.expectFilesLeft(c);
  }
}

// ---- Folders the child may not read or examine.

// The mode of a folder that the child cannot read: root's lost+found (0700) when the child gave up
// root's rights, no rights at all when it runs as ourselves.
fs::perms unreadableMode() { return geteuid() == 0 ? fs::perms(0700) : fs::perms::none; }

TEST(DeleteOldFiles, PassesOverAFolderItCannotReadAndTrimsTheRest) {
  TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path player = temp / "player";
  const fs::path folder = temp / "files";
  const fs::path lost = folder / "lost+found";
  writeFile(folder / "k0.ruvo", "k");
  writeFile(folder / "a.ruvo", std::string(5, 'a'));
  writeFile(folder / "sub" / "b.ruvo", std::string(4, 'b'));
  writeFile(folder / "c.ruvo", std::string(3, 'c'));
  // Larger than any old file, and an artwork: either would go first if it were counted.
  writeFile(lost / "#1234", std::string(1000, 'l'));
  writeFile(lost / "artworks" / "2.ruvo", "l");
  fs::create_directory(player);
  for (const fs::path& open : {folder, folder / "sub"}) fs::permissions(open, fs::perms::all);
  fs::permissions(lost, unreadableMode());
  const ScopedOverride playerFolder(exeDirPath, player);
  const std::list<fs::path> keep = {folder / "k0.ruvo"};

  const ChildOutcome outcome = runUnprivileged([&] { deleteOldFiles(folder, &keep, 2); });
  fs::permissions(lost, fs::perms(0700));
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;

  EXPECT_EQ("", outcome.error);
  const std::vector<std::string> expected = {
      "Erro lendo pasta, ignorada: " + lost.string() + ": Permission denied",
      "Verificando remocao capas antigas ...",
      "Capas antigas removidas: 0",
      "Numero de Downloads do Snapshot: 1",
      "Numero de Arquivos Antigos: 3",
      "Total de Arquivos: 4",
      "Cache size: 2",
      "Numero arquivos para remover: 2",
      "Arquivo extra, ou antigo, removido: " + (folder / "a.ruvo").string(),
      "Arquivo extra, ou antigo, removido: " + (folder / "sub" / "b.ruvo").string(),
      "Total de Arquivos: 2",
  };
  EXPECT_EQ(expected, logMessages(outcome.log));
  EXPECT_EQ((std::set<std::string>{"k0.ruvo", "c.ruvo", "lost+found/#1234",
                                   "lost+found/artworks/2.ruvo"}),
            entriesUnder(folder));
}

TEST(DeleteOldFiles, RaisesWhenTheFilesFolderItselfCannotBeRead) {
  TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path player = temp / "player";
  const fs::path folder = temp / "files";
  writeFile(folder / "old.ruvo", "12345");
  writeFile(folder / "sub" / "other.ruvo", "123");
  fs::create_directory(player);
  fs::permissions(folder, unreadableMode());
  const ScopedOverride playerFolder(exeDirPath, player);
  const std::list<fs::path> keep;

  const ChildOutcome outcome = runUnprivileged([&] { deleteOldFiles(folder, &keep, 1); });
  fs::permissions(folder, fs::perms(0700));
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;

  EXPECT_NE("", outcome.error);
  EXPECT_EQ("", outcome.log);
  EXPECT_EQ((std::set<std::string>{"old.ruvo", "sub/other.ruvo"}), entriesUnder(folder));
}

// Without knowing where the player folder lies, the cleanup cannot tell whether the files folder
// holds it under another name: it removes nothing.
TEST(DeleteOldFiles, RemovesNothingWhenThePlayerFolderCannotBeExamined) {
  struct Case {
    const char* what;
    std::string closed;  // the folder closed to the child, below the test's folder
  };
  const std::vector<Case> cases = {
      {"the player folder lies in a folder closed to us", "locked"},
      {"the player folder itself is closed to us", "locked/player"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    const fs::path player = temp / "locked" / "player";
    const fs::path folder = temp / "files";
    writeFile(player / "SorvoPlayer", std::string(300, 'p'));
    writeFile(folder / "old.ruvo", "12345");
    writeFile(folder / "other.ruvo", "123");
    fs::permissions(temp / "locked", fs::perms(0755));
    fs::permissions(folder, fs::perms::all);
    fs::permissions(temp / c.closed, unreadableMode());
    const ScopedOverride playerFolder(exeDirPath, player);
    const std::list<fs::path> keep;

    const ChildOutcome outcome = runUnprivileged([&] { deleteOldFiles(folder, &keep, 1); });
    fs::permissions(temp / c.closed, fs::perms(0755));
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;

    EXPECT_EQ("", outcome.error) << c.what;
    EXPECT_EQ(std::vector<std::string>{"Remocao de arquivos antigos ignorada em " +
                                       folder.string() + ": a pasta do player " + player.string() +
                                       ", ou uma pasta acima dela, nao pode ser examinada: "
                                       "Permission denied"},
              logMessages(outcome.log))
        << c.what;
    EXPECT_EQ((std::set<std::string>{"old.ruvo", "other.ruvo"}), entriesUnder(folder)) << c.what;
    EXPECT_TRUE(fs::exists(player / "SorvoPlayer")) << c.what;
  }
}

// ---- Second names made by bind mounts, in a mount namespace of the child's own: a bind mount is
// no link, so only the folders' identities tell that two names lead to one folder.

TEST(DeleteOldFiles, NeverTrimsAFolderThatReachesThePlayerFolderThroughABindMount) {
  if (const std::string why = whyNoOwnMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::string source;  // bound onto `target`; both below the test's folder
    std::string target;
    std::string player;   // the player folder as named, below the test's folder
    std::string folder;   // the files folder as given, below the test's folder
    std::string removed;  // "" when nothing may be removed; else the removed file's real name
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"the player folder under a second name", "top/player", "alias", "top/player", "alias", ""},
      {"a folder above the player folder under a second name", "top", "alias", "top/player",
       "alias", ""},
      {"the player folder through a second name of a folder above it", "top", "alias",
       "top/player", "alias/player", ""},
      {"a folder below the files folder is the player folder under a second name", "top/player",
       "top/other/mnt", "top/player", "top/other", ""},
      {"the player folder named through a second name", "top/player", "alias", "alias",
       "top/player", ""},
      {"a second name of a folder beside the player folder is trimmed", "top/other", "alias",
       "top/player", "alias", "top/other/old.ruvo"},
      {"a second name of a folder inside the player folder is trimmed", "top/player/files",
       "alias", "top/player", "alias", "top/player/files/old.ruvo"},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path top = temp / "top";
    writeFile(top / "player" / "SorvoPlayer", std::string(300, 'p'));
    writeFile(top / "player" / "updateq9", std::string(200, 'u'));
    writeFile(top / "player" / "config.json", "{}");
    for (const char* media : {"player/files", "other"}) {
      writeFile(top / media / "old.ruvo", "12345");
      writeFile(top / media / "other.ruvo", "123");
    }
    fs::create_directories(temp / "alias");
    fs::create_directories(top / "other" / "mnt");
    const std::set<std::string> before = entriesUnder(temp.path());

    const fs::path folder = temp / c.folder;
    const fs::path player = temp / c.player;
    const ScopedOverride playerFolder(exeDirPath, player);
    const std::list<fs::path> keep;
    const ChildOutcome outcome = runInChild(
        [&] {
          const std::string why = enterOwnMountNamespace();
          return why.empty() ? bindMount(temp / c.source, temp / c.target) : why;
        },
        [&] { deleteOldFiles(folder, &keep, 1); });
    ASSERT_EQ("", outcome.skipped) << c.what;

    EXPECT_EQ("", outcome.error) << c.what;
    std::set<std::string> left = before;
    if (c.removed.empty()) {
      EXPECT_EQ(
          std::vector<std::string>{"Remocao de arquivos antigos ignorada em " + folder.string() +
                                   ": a pasta inclui a pasta do player " + player.string()},
          logMessages(outcome.log))
          << c.what;
    } else {
      EXPECT_TRUE(contains(logMessages(outcome.log),
                           "Arquivo extra, ou antigo, removido: " + (folder / "old.ruvo").string()))
          << c.what << "\n"
          << outcome.log;
      left.erase(c.removed);
    }
    EXPECT_EQ(left, entriesUnder(temp.path())) << c.what;
  }
}

// ---- Names that lead the trim, during its walk or between the walk and a removal, to files it
// must keep: a folder met a second time through a bind mount, a second name of a snapshot file,
// a folder swapped for a link once the walk has looked at it. The snapshot's files, the player
// folder's and those of a folder the run's account cannot read all outlive the trim.

struct Layout {
  const char* what;
  // Folders bound onto others, in a mount namespace of the child's own: (source, target), below
  // the test's folder.
  std::vector<std::pair<std::string, std::string>> binds;
  // The folder that files/sub becomes a link to once the walk has looked at it (the sub folder
  // itself goes to files/moved), below the test's folder; "": no swap.
  std::string swapTo;
  bool unprivileged;  // the trim runs as the user nobody (as ourselves when we are not root)
  std::vector<std::pair<std::string, std::string>> hardLinks;  // (file, second name) below files
  // The lines the log holds that pass over a file whose name was found changed, and others, "%"
  // standing for the test's folder.
  std::vector<std::string> logged;
  int repeated;                   // lines that pass over a folder met a second time
  std::set<std::string> removed;  // what the trim removes, below the test's folder
};

// The layout's folder: the player folder, a drop box that only root may read (others may write
// and search it), and a files folder with the snapshot's files, old files and a sub folder whose
// old files bear the names of the player's.
struct LayoutFixture {
  TempDir temp;
  fs::path player = temp / "player";
  fs::path dropbox = temp / "dropbox";
  fs::path files = temp / "files";
  std::list<fs::path> keep;
  std::map<fs::path, std::string> mustStay;  // every file of the snapshot, player and drop box

  explicit LayoutFixture(const Layout& c) {
    const std::vector<std::pair<fs::path, std::string>> kept = {
        {files / "snapshot.json", "{}"},
        {files / "snapshot_state.json", "{}"},
        {files / "1.ruvo", std::string(100, '1')},
        {files / "s2.ruvo", std::string(100, '2')},
        {files / "artworks" / "3.ruvo", std::string(100, '3')},
        {files / "artworks" / "b7", std::string(100, 'b')},
    };
    for (const auto& [path, bytes] : kept) {
      writeFile(path, bytes);
      keep.push_back(path);
      mustStay[path] = bytes;
    }
    for (const fs::path& folder : {player, dropbox}) {
      writeFile(folder / "config.json", "{\"version\": \"1\"}");
      writeFile(folder / "updateq9", std::string(200, 'u'));
      mustStay[folder / "config.json"] = "{\"version\": \"1\"}";
      mustStay[folder / "updateq9"] = std::string(200, 'u');
    }
    writeFile(player / "SorvoPlayer", std::string(300, 'p'));
    mustStay[player / "SorvoPlayer"] = std::string(300, 'p');
    writeFile(files / "9.ruvo", std::string(50, '9'));
    writeFile(files / "artworks" / "8.ruvo", std::string(20, '8'));
    writeFile(files / "sub" / "config.json", std::string(500, 'c'));
    writeFile(files / "sub" / "updateq9", std::string(400, 'u'));
    writeFile(files / "sub" / "artworks.ruvo", std::string(30, 'a'));  // tried in both steps
    for (const char* target : {"mirror", "beside", "backup"}) fs::create_directory(files / target);
    for (const auto& [file, name] : c.hardLinks) fs::create_hard_link(files / file, files / name);
    // The trim as nobody may change the files folder, search the test's folder and the player
    // folder, and write in the drop box, but not read it.
    fs::permissions(temp.path(), fs::perms(0755));
    fs::permissions(files, fs::perms::all);
    for (const auto& path : walkOrder(files)) {
      if (fs::is_directory(path)) fs::permissions(path, fs::perms::all);
    }
    fs::permissions(dropbox, geteuid() == 0 ? fs::perms(0733) : fs::perms(0333));
  }

  // Every entry of the test's folder (links not followed) once the case has run.
  std::set<std::string> expectedEntries(const std::set<std::string>& before, const Layout& c) {
    std::set<std::string> left;
    for (const std::string& entry : before) {
      if (c.removed.count(entry) > 0) continue;
      const bool moved = !c.swapTo.empty() && entry.rfind("files/sub/", 0) == 0;
      left.insert(moved ? "files/moved/" + entry.substr(10) : entry);
    }
    if (!c.swapTo.empty()) left.insert("files/sub");
    return left;
  }
};

TEST(DeleteOldFiles, RemovesOnlyWhatItExaminedWhereverANameLeadsMeanwhile) {
  const std::set<std::string> oldFiles = {"files/9.ruvo", "files/artworks/8.ruvo",
                                          "files/sub/config.json", "files/sub/updateq9",
                                          "files/sub/artworks.ruvo"};
  const std::set<std::string> oldBesideSub = {"files/9.ruvo", "files/artworks/8.ruvo"};
  std::vector<std::string> swapped;
  for (const char* name : {"config.json", "updateq9", "artworks.ruvo"}) {
    swapped.push_back("Remocao ignorada de %/files/sub/" + std::string(name) +
                      ": o nome nao leva mais ao arquivo examinado");
  }
  // clang-format off
  const std::vector<Layout> cases = {
      {"the files folder bound onto a folder of its own", {{"files", "files/mirror"}}, "", false,
       {}, {"Pasta repetida, ignorada: %/files/mirror: mesma pasta que %/files"}, 1, oldFiles},
      {"a folder of it bound beside it", {{"files/artworks", "files/beside"}}, "", false, {}, {},
       1, oldFiles},
      {"a second name of a snapshot file is no old file", {}, "", false,
       {{"1.ruvo", "backup/1.ruvo"}, {"artworks/3.ruvo", "backup/3.ruvo"}}, {}, 0, oldFiles},
      {"a folder swapped for a link to the player folder", {}, "player", false, {},
       swapped, 0, oldBesideSub},
      {"a folder swapped for a link to a folder the run's account cannot read", {}, "dropbox",
       true, {}, swapped, 0, oldBesideSub},
  };
  // clang-format on
  const std::string noMounts = whyNoOwnMountNamespace();
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    if (!c.binds.empty() && !noMounts.empty()) {
      skipped.push_back(std::string(c.what) + ": " + noMounts);
      continue;
    }
    LayoutFixture fixture(c);
    const fs::path& temp = fixture.temp.path();
    const std::set<std::string> before = entriesUnder(temp);
    const ScopedOverride playerFolder(exeDirPath, fixture.player);
    const ScopedOverride<std::function<void()>> swap(cleanupWalkProbe);
    if (!c.swapTo.empty()) {
      cleanupWalkProbe = [&] {
        fs::rename(fixture.files / "sub", fixture.files / "moved");
        fs::create_directory_symlink(temp / c.swapTo, fixture.files / "sub");
      };
    }
    const ChildOutcome outcome = runInChild(
        [&] {
          std::string why = c.binds.empty() ? "" : enterOwnMountNamespace();
          for (const auto& [source, target] : c.binds) {
            if (why.empty()) why = bindMount(temp / source, temp / target);
          }
          if (why.empty() && c.unprivileged) why = becomeUnprivileged();
          return why;
        },
        [&] { deleteOldFiles(fixture.files, &fixture.keep, 1); });
    fs::permissions(fixture.dropbox, fs::perms(0755));
    ASSERT_EQ("", outcome.skipped) << c.what;

    EXPECT_EQ("", outcome.error) << c.what;
    const std::vector<std::string> lines = logMessages(outcome.log);
    for (std::string line : c.logged) {
      for (auto at = line.find('%'); at != std::string::npos; at = line.find('%')) {
        line.replace(at, 1, temp.string());
      }
      EXPECT_TRUE(contains(lines, line)) << c.what << ": " << line << "\n" << outcome.log;
    }
    // A folder passed over, and a changed name left alone, once each.
    EXPECT_EQ(c.repeated, countStartingWith(lines, "Pasta repetida, ignorada: ")) << c.what;
    EXPECT_EQ(countStartingWith(c.logged, "Remocao ignorada de "),
              countStartingWith(lines, "Remocao ignorada de "))
        << c.what << "\n"
        << outcome.log;
    for (const auto& [path, bytes] : fixture.mustStay) {
      EXPECT_TRUE(fs::exists(path) && readFile(path) == bytes) << c.what << ": " << path;
    }
    EXPECT_EQ(fixture.expectedEntries(before, c), entriesUnder(temp)) << c.what;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped.front();
}

// ---- deleteOldArtworks on a list of its own.

TEST(DeleteOldArtworks, RemovesArtworksInListOrderAndTakesThemOut) {
  TempDir temp;
  const fs::path artworks = temp / "artworks";
  writeFile(artworks / "1.ruvo", "123");
  writeFile(temp / "x.ruvo", "1234");
  fs::create_directories(artworks / "sub");
  writeFile(temp / "Artworks" / "2.ruvo", "123456");
  std::list<OldFile> old = {
      {artworks / "1.ruvo", 3},
      {temp / "x.ruvo", 4},
      {artworks / "gone.ruvo", 5},  // vanished since the walk: counts as removed
      {artworks / "sub", 0},        // a folder now: passed over
      {temp / "Artworks" / "2.ruvo", 6},
  };

  LogCapture capture;
  deleteOldArtworks(old);

  const std::list<OldFile> left = {
      {temp / "x.ruvo", 4}, {artworks / "sub", 0}, {temp / "Artworks" / "2.ruvo", 6}};
  EXPECT_EQ(left, old);
  const std::vector<std::string> expected = {
      "Verificando remocao capas antigas ...",
      "Capa antiga, removida: " + (artworks / "1.ruvo").string(),
      "Capa antiga, removida: " + (artworks / "gone.ruvo").string(),
      "Capas antigas removidas: 2",
  };
  EXPECT_EQ(expected, logMessages(capture.text()));
  EXPECT_FALSE(fs::exists(artworks / "1.ruvo"));
  EXPECT_TRUE(fs::exists(temp / "x.ruvo"));
  EXPECT_TRUE(fs::exists(temp / "Artworks" / "2.ruvo"));
}

TEST(DeleteOldArtworks, KeepsAnArtworkThatCannotBeRemoved) {
  // Below a regular file nothing can be removed, whoever asks.
  TempDir temp;
  writeFile(temp / "plain", "x");
  const fs::path blocked = temp / "plain" / "artworks.ruvo";
  std::list<OldFile> old = {{blocked, 7}};

  LogCapture capture;
  deleteOldArtworks(old);

  EXPECT_EQ((std::list<OldFile>{{blocked, 7}}), old);
  const std::vector<std::string> expected = {
      "Verificando remocao capas antigas ...",
      "Erro removendo capa: " + blocked.string(),
      "Capas antigas removidas: 0",
  };
  EXPECT_EQ(expected, logMessages(capture.text()));
}

TEST(CompareByLargestSize, OrdersLargestFirstOverTheWhole64Bits) {
  const std::uint64_t big = (std::uint64_t{1} << 32) + 1;
  EXPECT_TRUE(compare_by_largest_size({"a", big}, {"b", 2}));
  EXPECT_FALSE(compare_by_largest_size({"a", 2}, {"b", big}));
  EXPECT_FALSE(compare_by_largest_size({"a", 5}, {"b", 5}));  // equal: neither goes first
}

}  // namespace
