/*
 * Exercises the update install steps: replace_all's counted left-to-right substitution,
 * updateFiles moving unpacked files from a package workspace into a target folder under a rename
 * rule, and updateVersionStr stamping one key's value in config.json. The UpdateFilesTest fixture
 * pairs a PackageWorkspace, whose files source() names, with a target TempDir. The
 * UpdateVersionStrTest fixture gives a folder for config.json. Log lines are checked through
 * LogCapture, and contents and folder listings through the shared helpers. Concurrency is checked
 * with a lock held on config.json~ and /proc/locks, and modes with chmod, stat and a
 * temporary-file probe hook.
 */
#include "update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/file_write.h"
#include "tests/support/lock_holder.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_test_support.h"
#include "update/package.h"

namespace fs = std::filesystem;

// Each case gives the text, the searched string, its replacement, the expected text and the
// returned count. {"aaa","a","aa"} ends with six a's and count 3, so inserted text is never
// searched again. {"aabb","ab","a"} gives "aab" with count 1, even though the result holds "ab"
// again. An empty searched string replaces nothing and returns 0.
TEST(ReplaceAll, ReplacesLeftToRightWithoutSearchingInsertedText) {
  struct Case {
    std::string text, what, with, want;
    std::int32_t count;
  };
  const std::vector<Case> cases = {
      {"aaa", "a", "aa", "aaaaaa", 3},
      {"aabb", "ab", "a", "aab", 1},
      {"abc", "abc", "", "", 1},
      {"abc", "", "x", "abc", 0},
      {"", "", "x", "", 0},
      {"", "a", "x", "", 0},
      {"abc", "d", "x", "abc", 0},
      {"1.2.5_x64 1.2", "1.2", "1.3", "1.3.5_x64 1.3", 2},
      {"app_xx.asar", "_xx.asar", ".asar", "app.asar", 1},
  };
  for (const Case& c : cases) {
    // A copy, since replace_all edits its first argument in place and the case is const.
    std::string text = c.text;
    EXPECT_EQ(c.count, replace_all(text, c.what, c.with)) << c.text << " / " << c.what;
    EXPECT_EQ(c.want, text) << c.text << " / " << c.what;
  }
}

// gtest builds a new fixture for each test, so each test starts with its own workspace and target;
// cases looping inside one test share them, so each loop must leave the workspace empty for the
// next case.
class UpdateFilesTest : public ::testing::Test {
 protected:
  // Where a test puts a file as the package would have unpacked it: updateFiles takes names
  // relative to this workspace and moves the files out of it.
  fs::path source(const std::string& name) const { return workspace_.path() / name; }

  const PackageWorkspace workspace_;
  TempDir target_;
};

// With no names, updateFiles writes only its opening log line and leaves the existing target file
// as it was.
TEST_F(UpdateFilesTest, EmptyListOnlyLogs) {
  writeFile(target_ / "updateq9.exe", "old");
  LogCapture log;
  updateFiles(target_.path(), {}, "", "");
  EXPECT_EQ(std::vector<std::string>{"replacing program files ..."}, log.messages());
  EXPECT_EQ("old", readFile(target_ / "updateq9.exe"));
}

// The rename rule is replace_all of the pattern within the name, anywhere in it:
// "notes_xx.asar.bak" becomes "notes.asar.bak", a name without the pattern stays, and an empty
// pattern leaves the name as it is. Each case gets a fresh target, and the moved source must be
// gone from the workspace, which also keeps the shared workspace empty for the next case.
TEST_F(UpdateFilesTest, AppliesTheRenameRuleToEachName) {
  struct Case {
    std::string pattern, replacement, name, installedAs;
  };
  const std::vector<Case> cases = {
      {"_xx.asar", ".asar", "app_xx.asar", "app.asar"},
      {"_xx.asar", ".asar", "notes_xx.asar.bak", "notes.asar.bak"},
      {"_xx.asar", ".asar", "other.bin", "other.bin"},
      {"", ".asar", "app_xx.asar", "app_xx.asar"},
  };
  for (const Case& c : cases) {
    TempDir target;
    writeFile(source(c.name), "new " + c.name);
    updateFiles(target.path(), {c.name}, c.pattern, c.replacement);
    EXPECT_EQ(std::vector<std::string>{c.installedAs}, listFolder(target.path())) << c.name;
    EXPECT_EQ("new " + c.name, readFile(target / c.installedAs)) << c.name;
    EXPECT_FALSE(fs::exists(source(c.name))) << c.name;
  }
}

// The old app.asar is longer than the new content, so reading back exactly "new app" shows the
// file is replaced whole rather than written over in place. The log shows the files handled one at
// a time in list order, each with its move line and then its removal line.
TEST_F(UpdateFilesTest, ReplacesExistingFilesInListOrder) {
  writeFile(source("app_xx.asar"), "new app");
  writeFile(source("b.dll"), "new b");
  writeFile(target_ / "app.asar", "old app, longer than the new one");
  LogCapture log;

  updateFiles(target_.path(), {"app_xx.asar", "b.dll"}, "_xx.asar", ".asar");

  EXPECT_EQ("new app", readFile(target_ / "app.asar"));
  EXPECT_EQ("new b", readFile(target_ / "b.dll"));
  EXPECT_EQ((std::vector<std::string>{"app.asar", "b.dll"}), listFolder(target_.path()));
  EXPECT_TRUE(listFolder(workspace_.path()).empty());
  EXPECT_EQ((std::vector<std::string>{
                "replacing program files ...",
                source("app_xx.asar").string() + " => " + (target_ / "app.asar").string(),
                "Removing temporary file app_xx.asar ...",
                source("b.dll").string() + " => " + (target_ / "b.dll").string(),
                "Removing temporary file b.dll ...",
            }),
            log.messages());
}

// A name comes from the downloaded package: its line break stays on the log line. (A colon
// makes a name unsafe, so a name holding a time stamp is refused.)
TEST_F(UpdateFilesTest, NamesAreLoggedOnOneLine) {
  // A line break in a name is accepted and logged as a backslash followed by n, as the expected
  // log shows.
  const std::string name = "a\nforged";
  const std::string refused = "b\n1999-01-01 00:00:00 - forged";
  writeFile(source(name), "new");
  writeFile(source(refused), "new");
  LogCapture log;

  // The second name throws std::runtime_error, and the first stays installed: names handled before
  // a refused one are not undone.
  EXPECT_THROW(updateFiles(target_.path(), {name, refused}, "", ""), std::runtime_error);

  EXPECT_EQ("new", readFile(target_ / name));
  EXPECT_EQ((std::vector<std::string>{
                "replacing program files ...",
                source("a\\nforged").string() + " => " + (target_ / "a\\nforged").string(),
                "Removing temporary file a\\nforged ...",
                "Erro instalando \"b\\n1999-01-01 00:00:00 - forged\" como \"b\\n1999-01-01 "
                "00:00:00 - forged\": nao e um nome de arquivo simples",
            }),
            log.messages());
}

// A file in the middle of the list fails in one of two ways: its destination is a non-empty
// folder, or its source is absent. Either way, the file before it stays installed and the failing
// one keeps its old content. The rest of the list is never reached, and FileWriteError propagates.
TEST_F(UpdateFilesTest, FailureLeavesTheOldFileAndStopsTheInstall) {
  struct Case {
    std::string what;
    bool sourcePresent;
    bool destinationIsFolder;
  };
  const std::vector<Case> cases = {
      {"destination is a non-empty folder", true, true},
      {"source is missing", false, false},
  };
  for (const Case& c : cases) {
    TempDir target;
    writeFile(source("first.dll"), "new first");
    writeFile(source("last.dll"), "new last");
    if (c.sourcePresent) writeFile(source("busy.exe"), "new busy");
    if (c.destinationIsFolder) {
      writeFile(target / "busy.exe/inside", "kept");
    } else {
      writeFile(target / "busy.exe", "old busy");
    }
    LogCapture log;

    EXPECT_THROW(updateFiles(target.path(), {"first.dll", "busy.exe", "last.dll"}, "", ""),
                 FileWriteError)
        << c.what;

    EXPECT_EQ("new first", readFile(target / "first.dll")) << c.what;
    if (c.destinationIsFolder) {
      EXPECT_EQ("kept", readFile(target / "busy.exe/inside")) << c.what;
    } else {
      EXPECT_EQ("old busy", readFile(target / "busy.exe")) << c.what;
    }
    EXPECT_EQ((std::vector<std::string>{"busy.exe", "first.dll"}), listFolder(target.path()))
        << c.what;
    EXPECT_TRUE(fs::exists(source("last.dll"))) << c.what;
    // The same message count in both cases, so a failure from either side logs alike before the
    // throw.
    EXPECT_EQ(4u, log.messages().size()) << c.what;
    // Clears what this case left in the shared workspace, so the next case starts empty; first.dll
    // was already moved out by the install.
    fs::remove_all(source("busy.exe"));
    fs::remove(source("last.dll"));
  }
}

// A file that already exists keeps its own mode whatever the entry records: a 0644 entry over a
// 0755 file stays 0755, and a 0755 entry over a 0600 file stays 0600. A new file takes the entry's
// Unix mode with the setuid, setgid and sticky bits dropped, so 0107755 gives 0755. An MS-DOS
// entry has no Unix mode. It gets 0755 for ELF content or a "#!" start, else 0644. So "ELF #!"
// inside a data file and an empty file both give 0644.
TEST_F(UpdateFilesTest, InstalledFilesKeepTheReplacedModeOrTakeThePackagesMode) {
  // Content that the install must take for an ELF program, as the cases naming it show.
  const std::string elf("\177ELF\2\1\1\0\0\0\0\0\0\0\0\0", 16);
  struct Case {
    std::string what;
    ZipItem entry;
    std::optional<mode_t> before;  // mode of the file replaced; none: a new file
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"an executable stays executable",
       {"updateq9", "new", ZipMethod::Deflate, ZipAttributes::UnixMode, 0100644},
       0755,
       0755},
      {"a replaced file keeps a narrower mode",
       {"fm.cfg", "new", ZipMethod::Deflate, ZipAttributes::UnixMode, 0100755},
       0600,
       0600},
      {"a new file takes the entry's mode",
       {"fm-helper.so", "new", ZipMethod::Deflate, ZipAttributes::UnixMode, 0100750},
       std::nullopt,
       0750},
      {"a new file drops setuid, setgid and sticky bits",
       {"tool", elf, ZipMethod::Deflate, ZipAttributes::UnixMode, 0107755},
       std::nullopt,
       0755},
      {"a new ELF program without a recorded mode",
       {"SorvoPlayerFileManager", elf, ZipMethod::Store, ZipAttributes::MsDos},
       std::nullopt,
       0755},
      {"a new script without a recorded mode",
       {"start.sh", "#!/bin/sh\necho\n", ZipMethod::Deflate, ZipAttributes::MsDos},
       std::nullopt,
       0755},
      {"a new data file without a recorded mode",
       {"notes.txt", "ELF #!", ZipMethod::Deflate, ZipAttributes::MsDos},
       std::nullopt,
       0644},
      {"a new empty file without a recorded mode",
       {"empty.dat", "", ZipMethod::Store, ZipAttributes::MsDos},
       std::nullopt,
       0644},
  };
  for (const Case& c : cases) {
    TempDir target;
    const fs::path installed = target / c.entry.name;
    if (c.before) {
      writeFile(installed, "old");
      // chmod sets the mode exactly, unaffected by the umask that file creation applies.
      ASSERT_EQ(0, chmod(installed.c_str(), *c.before)) << c.what;
    }
    makeZip(source("p.zip"), {c.entry});
    std::vector<std::string> names;
    // Unpacks p.zip from the workspace and fills names with the unpacked names, which updateFiles
    // then takes as its list. The empty-workspace check below shows that neither the package nor
    // the unpacked file is left behind.
    decompressNewVersion("p.zip", names);
    updateFiles(target.path(), names, "", "");

    EXPECT_EQ(c.entry.content, readFile(installed)) << c.what;
    struct stat st {};
    ASSERT_EQ(0, stat(installed.c_str(), &st)) << c.what;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type, so a leftover setuid bit fails the case.
    EXPECT_EQ(c.want, st.st_mode & 07777) << std::oct << c.what;
    EXPECT_EQ(std::vector<std::string>{c.entry.name}, listFolder(target.path())) << c.what;
    EXPECT_TRUE(listFolder(workspace_.path()).empty()) << c.what;
  }
}

// The check applies both to a name as given ("../a.exe") and to the name the rename rule makes:
// "a.asar" with ".asar" replaced by "/../x" becomes "a/../x". Both throw std::runtime_error,
// nothing new appears beside sub, and the existing sub/a.exe is untouched.
TEST_F(UpdateFilesTest, RefusesANameThatLeavesItsFolder) {
  writeFile(target_ / "sub/a.exe", "old");
  LogCapture log;
  EXPECT_THROW(updateFiles(target_.path() / "sub", {"../a.exe"}, "", ""), std::runtime_error);
  EXPECT_THROW(updateFiles(target_.path() / "sub", {"a.asar"}, ".asar", "/../x"),
               std::runtime_error);
  EXPECT_EQ(std::vector<std::string>{"sub"}, listFolder(target_.path()));
  EXPECT_EQ("old", readFile(target_ / "sub/a.exe"));
}

class UpdateVersionStrTest : public ::testing::Test {
 protected:
  fs::path config() const { return dir_ / "config.json"; }
  TempDir dir_;
};

// A pretty-printed config built to trip a text search. A "note" value holds the text of the
// version_q9 key, and version_q9_old shares its prefix. The real version_q9 has a space before its
// colon and a tab after it. Only the marker's own key may change.
const char* const kPretty =
    "{\n"
    "  \"language\": \"xx\",\n"
    "  \"version\": \"1.2\",\n"
    "  \"version_fm\": \"1.2.5_x64\",\n"
    "  \"note\": \"say \\\"version_q9\\\": 1.0.0_x64\",\n"
    "  \"version_q9_old\": \"1.0.0_x64\",\n"
    "  \"version_q9\" :\t\"1.0.0_x64\"\n"
    "}\n";

// Each case gives a document, the old and new text, the marker key and the expected file. The
// output always has CR LF line ends and ends with one: a document without a final line end gains
// one, "{}\n\n" becomes "{}\r\n\r\n", and an empty document becomes "\r\n". An empty old text
// changes nothing, and an empty marker replaces the old text on every line, keys included ("b1.2"
// becomes "b1.3").
TEST_F(UpdateVersionStrTest, StampsOnlyTheMarkerKeysValue) {
  struct Case {
    std::string what, before, oldText, newText, marker, after;
  };
  const std::vector<Case> cases = {
      {"one line, player stamp",
       R"({"version":"1.2","version_fm":"1.2.5_x64","version_q9":"1.2.0_x64"})", "1.2", "1.3",
       "version",
       "{\"version\":\"1.3\",\"version_fm\":\"1.2.5_x64\",\"version_q9\":\"1.2.0_x64\"}\r\n"},
      {"one line, key text inside another value", R"({"n":"say \"version\": 1.2","version":"1.2"})",
       "1.2", "1.3", "version", "{\"n\":\"say \\\"version\\\": 1.2\",\"version\":\"1.3\"}\r\n"},
      {"pretty, player stamp", kPretty, "1.2", "1.3", "version",
       "{\r\n  \"language\": \"xx\",\r\n  \"version\": \"1.3\",\r\n"
       "  \"version_fm\": \"1.2.5_x64\",\r\n  \"note\": \"say \\\"version_q9\\\": 1.0.0_x64\",\r\n"
       "  \"version_q9_old\": \"1.0.0_x64\",\r\n  \"version_q9\" :\t\"1.0.0_x64\"\r\n}\r\n"},
      {"pretty, updater stamp", kPretty, "1.0.0_x64", "1.0.1_x64", "version_q9",
       "{\r\n  \"language\": \"xx\",\r\n  \"version\": \"1.2\",\r\n"
       "  \"version_fm\": \"1.2.5_x64\",\r\n  \"note\": \"say \\\"version_q9\\\": 1.0.0_x64\",\r\n"
       "  \"version_q9_old\": \"1.0.0_x64\",\r\n  \"version_q9\" :\t\"1.0.1_x64\"\r\n}\r\n"},
      {"empty old text", "{\n\"version_q9\": \"1.0.0_x64\"\n}\n", "", "9", "version_q9",
       "{\r\n\"version_q9\": \"1.0.0_x64\"\r\n}\r\n"},
      {"empty marker edits every line", "{\"a\": \"1.2\",\n\"b1.2\": \"x1.2\"}", "1.2", "1.3", "",
       "{\"a\": \"1.3\",\r\n\"b1.3\": \"x1.3\"}\r\n"},
      {"CR LF document keeps its lines", "{\r\n\"version\": \"1\"\r\n}\r\n", "1", "2", "version",
       "{\r\n\"version\": \"2\"\r\n}\r\n"},
      {"empty line at the end is kept, none added", "{}\n\n", "1", "2", "version", "{}\r\n\r\n"},
      {"empty document", "", "1", "2", "version", "\r\n"},
  };
  for (const Case& c : cases) {
    writeFile(config(), c.before);
    LogCapture log;
    updateVersionStr(dir_.path(), c.oldText, c.newText, c.marker);
    EXPECT_EQ(c.after, readFile(config())) << c.what;
    // Only config.json remains, so a successful stamp leaves no copy or temporary behind.
    EXPECT_EQ(std::vector<std::string>{"config.json"}, listFolder(dir_.path())) << c.what;
    EXPECT_EQ((std::vector<std::string>{"Updating version in config.json",
                                        "Version " + c.newText + " in config.json updated"}),
              log.messages())
        << c.what;
  }
}

// A config.json~ left by an earlier run does not stop the stamp: it is replaced and gone
// afterwards, and the new config.json keeps the old one's 0640 mode.
TEST_F(UpdateVersionStrTest, ReplacesAStaleBackupAndKeepsPermissions) {
  writeFile(config(), "{\"version_q9\": \"1_x64\"}");
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  writeFile(dir_ / "config.json~", "left by a failed stamp");
  updateVersionStr(dir_.path(), "1_x64", "2_x64", "version_q9");
  EXPECT_EQ("{\"version_q9\": \"2_x64\"}\r\n", readFile(config()));
  EXPECT_EQ(std::vector<std::string>{"config.json"}, listFolder(dir_.path()));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
            fs::status(config()).permissions() & fs::perms::all);
}

// Every failure throws (of any type), leaves the folder listing and config.json exactly as they
// were, and logs at least the opening line. A new text holding a quote, a backslash or a line end
// is refused, so it can neither close the JSON string to add a key nor break a line. No log
// message may hold a raw line end, even in the line-end case.
TEST_F(UpdateVersionStrTest, FailureLeavesConfigWhole) {
  const std::string document = "{\"version_q9\": \"1_x64\"}\n";
  struct Case {
    std::string what, newText;
    bool configPresent;
    bool backupIsFolder;
  };
  const std::vector<Case> cases = {
      {"config.json missing", "2_x64", false, false},
      {"backup cannot be written", "2_x64", true, true},
      {"new text ends the JSON string", "2\", \"s3_url\": \"http://elsewhere/", true, false},
      {"new text holds a backslash", "2\\x64", true, false},
      {"new text holds a line end", "2\nx64", true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.configPresent) writeFile(dir / "config.json", document);
    if (c.backupIsFolder) writeFile(dir / "config.json~/inside", "x");
    const std::vector<std::string> before = listFolder(dir.path());
    LogCapture log;
    EXPECT_ANY_THROW(updateVersionStr(dir.path(), "1_x64", c.newText, "version_q9")) << c.what;
    EXPECT_EQ(before, listFolder(dir.path())) << c.what;
    if (c.configPresent) {
      EXPECT_EQ(document, readFile(dir / "config.json")) << c.what;
    }
    ASSERT_FALSE(log.messages().empty()) << c.what;
    EXPECT_EQ("Updating version in config.json", log.messages()[0]) << c.what;
    for (const std::string& message : log.messages()) {
      EXPECT_EQ(std::string::npos, message.find('\n')) << c.what << ": " << message;
    }
  }
}

// How many openers wait for a lock on the file `path`: the system lists each waiter in
// /proc/locks, marked "->", with the file's device and inode ("fe:00:10953285").
int lockWaiters(const fs::path& path) {
  struct stat st {};
  // A file that cannot be stat'ed has no waiters.
  if (stat(path.c_str(), &st) != 0) return 0;
  // Formatted as /proc/locks prints a file's id: major and minor device numbers in two-digit hex,
  // then the inode in decimal.
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    const std::vector<std::string> fields{std::istream_iterator<std::string>(in),
                                          std::istream_iterator<std::string>()};
    // A waiting entry reads like "1: -> POSIX ADVISORY WRITE <pid> <id> <start> <end>", so the
    // arrow is the second field and the id the seventh. A held lock has its type in the second
    // field and is not counted.
    if (fields.size() > 6 && fields[1] == "->" && fields[6] == id) ++waiters;
  }
  return waiters;
}

// The two stamps edit different keys of one config.json. Both must wait on the lock held on
// config.json~ and then run one after the other. The expected file, with both keys at 2_x64, holds
// only if each stamp reads what the other wrote.
TEST_F(UpdateVersionStrTest, TwoStampsAtOnceKeepBothVersions) {
  writeFile(config(), "{\n  \"version_fm\": \"1_x64\",\n  \"version_q9\": \"1_x64\"\n}\n");
  const fs::path backup = dir_ / "config.json~";
  writeFile(backup, "left by a failed stamp");
  // Another run holds config.json~ while both stamps start; they wait for it, then follow one
  // another.
  std::optional<LockHolder> otherRun(std::in_place, backup);
  ASSERT_TRUE(otherRun->holds());
  LogCapture log;
  std::atomic<int> failures{0};
  const auto stamp = [&](const std::string& marker) {
    // marker is copied into the thread because it refers to a temporary string that ends with the
    // statement starting the thread; failures and dir_ outlive the threads, which are joined
    // below. An exception is counted, not let out, since one leaving a std::thread's function ends
    // the program.
    return std::thread([&, marker] {
      try {
        updateVersionStr(dir_.path(), "1_x64", "2_x64", marker);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  };
  std::thread q9 = stamp("version_q9");
  std::thread fm = stamp("version_fm");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to ten seconds until /proc/locks shows both stamps blocked on config.json~, so
  // releasing the lock finds both already waiting.
  while (lockWaiters(backup) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(2, lockWaiters(backup));
  // Releasing this lock lets the waiting stamps take it one at a time.
  otherRun.reset();
  q9.join();
  fm.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ("{\r\n  \"version_fm\": \"2_x64\",\r\n  \"version_q9\": \"2_x64\"\r\n}\r\n",
            readFile(config()));
  // The stale copy is gone as well.
  EXPECT_EQ(std::vector<std::string>{"config.json"}, listFolder(dir_.path()));
}

// The copy config.json~ that a stamp keeps while it runs must be readable by no more than
// config.json was. It takes the source's mode without the setuid bit (04750 gives 0750), while the
// new config.json keeps the full mode. A symlinked config.json is copied from its target and
// replaced by a regular file. A config.json removed once read still gets its new version.
TEST_F(UpdateVersionStrTest, TheCopyIsNoMoreOpenThanConfigJsonWas) {
  const std::string document = "{\"token\": \"abc\", \"version_q9\": \"1_x64\"}";
  enum class Kind { Plain, Link, VanishesOnceRead };
  struct Case {
    std::string what;
    Kind kind;
    mode_t mode;
    mode_t want;        // the copy's mode
    mode_t wantConfig;  // the new config.json's mode
  };
  const std::vector<Case> cases = {
      {"private", Kind::Plain, 0600, 0600, 0600},
      {"group readable", Kind::Plain, 0640, 0640, 0640},
      {"setuid", Kind::Plain, 04750, 0750, 04750},
      {"a link to a private file", Kind::Link, 0600, 0600, 0600},
      {"private, gone once read", Kind::VanishesOnceRead, 0600, 0600, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path config = dir / "config.json";
    // In the link case the real file lives in elsewhere/, and chmod applies to it before
    // config.json becomes a link to it.
    const fs::path named = c.kind == Kind::Link ? dir / "elsewhere" / "config.json" : config;
    writeFile(named, document);
    ASSERT_EQ(0, chmod(named.c_str(), c.mode));
    if (c.kind == Kind::Link) fs::create_symlink(named, config);
    // The copy as it is when the new config.json's temporary is made.
    std::optional<mode_t> copyMode;
    std::string copied;
    // temporaryFileProbe is a hook that whole-file writes call with each temporary's path and
    // stage; here it is overridden to look at the copy at one moment.
    const ScopedOverride probe(
        temporaryFileProbe, [&](const fs::path& temporary, TemporaryFileStage stage) {
          struct stat st {};
          // Gone once read: removed as the copy's temporary is made, after the reading.
          if (c.kind == Kind::VanishesOnceRead && stage == TemporaryFileStage::Created &&
              temporary.filename().string().starts_with("config.json~.sorvo-tmp-")) {
            unlink(config.c_str());
          }
          // The two prefixes differ right after "config.json" ("~" or "."), so the copy's own
          // temporary never matches here. lstat reads config.json~ itself, not a file it might
          // link to. If the copy is missing, copyMode stays empty and the assertion below fails.
          if (stage != TemporaryFileStage::Created ||
              !temporary.filename().string().starts_with("config.json.sorvo-tmp-") ||
              lstat((dir / "config.json~").c_str(), &st) != 0) {
            return;
          }
          copyMode = st.st_mode & 07777;
          copied = readFile(dir / "config.json~");
        });
    LogCapture log;
    updateVersionStr(dir.path(), "1_x64", "2_x64", "version_q9");

    ASSERT_TRUE(copyMode.has_value()) << c.what;
    EXPECT_EQ(c.want, *copyMode) << std::oct << c.what;
    EXPECT_EQ(document, copied) << c.what;
    struct stat st {};
    ASSERT_EQ(0, lstat(config.c_str(), &st)) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(c.wantConfig, st.st_mode & 07777) << std::oct << c.what;
    EXPECT_EQ("{\"token\": \"abc\", \"version_q9\": \"2_x64\"}\r\n", readFile(config)) << c.what;
    // After success the copy is removed.
    EXPECT_FALSE(fs::exists(dir / "config.json~")) << c.what;
  }
}
