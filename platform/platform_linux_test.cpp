#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "tests/support/lock_holder.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// UTF-16 form of UTF-8 text, for the paths handed to getDiskFreeSpace.
std::u16string toUtf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = text[i];
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (text[i + k] & 0x3F);
    i += extra + 1;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Waits up to `limit` for `done` to hold.
template <typename Done>
bool waitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// --- standard descriptors ---------------------------------------------------------------------

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The device and inode number of what descriptor `fd` refers to; nothing when it is closed.
std::optional<FileId> fileOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// Closes the descriptors `closed`, then calls openClosedStandardDescriptors. Returns 0 when each
// closed one is now `devNull` and each other one is what it was, 1 when not, and 2 when a file
// opened afterwards takes a standard number. Meant for a child process.
int closeAndReopen(const std::vector<int>& closed, const FileId& devNull) {
  const std::optional<FileId> before[3] = {fileOf(0), fileOf(1), fileOf(2)};
  for (const int fd : closed) close(fd);
  openClosedStandardDescriptors();
  for (int fd = 0; fd <= 2; ++fd) {
    const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    if (fileOf(fd) != (wasClosed ? devNull : before[fd])) return 1;
  }
  return open("/dev/null", O_RDONLY) > 2 ? 0 : 2;
}

}  // namespace

TEST(OpenClosedStandardDescriptors, PutsDevNullOnlyWhereADescriptorIsClosed) {
  struct stat null {};
  ASSERT_EQ(0, stat("/dev/null", &null));
  const FileId devNull{null.st_dev, null.st_ino};
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}, {}};
  for (const auto& closed : cases) {
    std::string what = "closed:";
    for (const int fd : closed) what += " " + std::to_string(fd);
    EXPECT_EXIT(std::_Exit(closeAndReopen(closed, devNull)), ::testing::ExitedWithCode(0), "")
        << what;
  }
}

// --- volume name ------------------------------------------------------------------------------

struct VolumeCase {
  const char* what;
  std::optional<std::string> mountInfo;  // "{dev}" stands for the fake device folder
  std::optional<std::vector<std::pair<std::string, std::string>>> links;  // UUID -> device
  std::optional<std::string> machineId;
  std::optional<std::string> want;
};

TEST(VolumeNameFromSources, TakesTheRootUuidThenTheMachineId) {
  const std::string root = "27 1 254:0 / / rw,relatime shared:1 - ext4 {dev}/vda1 rw\n";
  const std::string home = "30 27 254:16 / /home rw - ext4 {dev}/vdb1 rw\n";
  const std::string uuid = "0f3c9d2e-8a41-4b7e-9c55-1d2e3f4a5b6c";
  const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
  const std::string machineGuid = "\\\\?\\Volume{3d1219c7-c4c5-404a-aa1f-6d2a48adfda4}\\";
  const std::vector<VolumeCase> cases = {
      {"root uuid",
       home + root,
       {{{"1111-2222", "vdb1"}, {uuid, "vda1"}}},
       machine,
       "\\\\?\\Volume{" + uuid + "}\\"},
      {"short FAT serial kept as is",
       root,
       {{{"ABCD-1234", "vda1"}}},
       std::nullopt,
       "\\\\?\\Volume{ABCD-1234}\\"},
      {"later mount over / wins",
       root + "40 27 254:16 / / rw - ext4 {dev}/vdb1 rw\n",
       {{{uuid, "vda1"}, {"1111-2222", "vdb1"}}},
       machine,
       "\\\\?\\Volume{1111-2222}\\"},
      {"source with an escaped blank",
       "27 1 254:0 / / rw - ext4 {dev}/my\\040disk rw\n",
       {{{"ABCD-1234", "my disk"}}},
       std::nullopt,
       "\\\\?\\Volume{ABCD-1234}\\"},
      {"no link to the root device", root + home, {{{"1111-2222", "vdb1"}}}, machine, machineGuid},
      {"no by-uuid folder", root, std::nullopt, machine, machineGuid},
      {"no mountinfo", std::nullopt, {{{uuid, "vda1"}}}, machine, machineGuid},
      {"machine id without newline", std::nullopt, std::nullopt, "3D1219C7C4C5404AAA1F6D2A48ADFDA4",
       "\\\\?\\Volume{3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4}\\"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"machine id not set up", root, std::nullopt, "uninitialized\n", std::nullopt},
      {"machine id too short", root, std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfda\n",
       std::nullopt},
      {"machine id not hex", root, std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfdaz\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* device : {"vda1", "vdb1", "my disk"}) writeFile(dir / "dev" / device, "");
    if (c.mountInfo)
      writeFile(dir / "mountinfo", replaceAll(*c.mountInfo, "{dev}", (dir / "dev").string()));
    if (c.links) {
      fs::create_directories(dir / "by-uuid");
      for (const auto& [name, device] : *c.links) {
        fs::create_symlink("../dev/" + device, dir / "by-uuid" / name);
      }
    }
    if (c.machineId) writeFile(dir / "machine-id", *c.machineId);
    EXPECT_EQ(c.want, volumeNameFromSources(dir / "mountinfo", dir / "by-uuid", dir / "machine-id"))
        << c.what;
  }
}

TEST(VolumeNameFromSources, MatchesTheRootDeviceByNumberWhenItsSourceIsNoPath) {
  TempDir dir;
  fs::create_directories(dir / "dev");
  if (mknod((dir / "dev" / "vda1").c_str(), S_IFBLK | 0600, makedev(254, 3)) != 0) {
    GTEST_SKIP() << "no right to make a device node";
  }
  writeFile(dir / "mountinfo", "27 1 254:3 / / rw - ext4 /dev/root rw\n");
  fs::create_directories(dir / "by-uuid");
  fs::create_symlink("../dev/vda1", dir / "by-uuid" / "ABCD-1234");
  EXPECT_EQ("\\\\?\\Volume{ABCD-1234}\\",
            volumeNameFromSources(dir / "mountinfo", dir / "by-uuid", dir / "machine-id"));
}

TEST(GetSystemVolumeName, GivesABracedGuidWhenTheMachineHasAnId) {
  const auto name = getSystemVolumeName();
  std::ifstream machineId("/etc/machine-id");
  std::string id;
  if (machineId >> id && id.size() == 32) {
    ASSERT_TRUE(name.has_value());
  }
  if (name) {
    EXPECT_TRUE(name->starts_with("\\\\?\\Volume{")) << *name;
    EXPECT_TRUE(name->ends_with("}\\")) << *name;
    EXPECT_TRUE(std::regex_search(*name, std::regex("\\{(([a-fA-F0-9]|-)*)\\}"))) << *name;
  }
}

// --- disk space -------------------------------------------------------------------------------

TEST(GetDiskFreeSpace, GivesTheFiguresOfTheFoldersVolume) {
  TempDir dir;
  const fs::path folder = dir / "m\xC3\xBAsica \xF0\x9F\x8E\xB5";  // "música 🎵"
  fs::create_directories(folder);
  const auto space = getDiskFreeSpace(toUtf16(folder.string()));
  ASSERT_TRUE(space.has_value()) << folder;
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_GE(space->totalBytes, space->freeBytes);
  EXPECT_GE(space->freeBytes, space->freeBytesForUser);
  EXPECT_EQ(fs::space(folder).capacity, space->totalBytes);
}

TEST(GetDiskFreeSpace, GivesNothingForAPathThatCannotBeQueried) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::u16string>> cases = {
      {"missing folder", toUtf16((dir / "missing").string())},
      {"empty path", u""},
      {"unpaired surrogate", toUtf16(dir.path().string()) + u"/\xD800x"},
      {"zero character", toUtf16(dir.path().string()) + std::u16string(1, u'\0') + u"x"},
  };
  for (const auto& [what, path] : cases) EXPECT_FALSE(getDiskFreeSpace(path).has_value()) << what;
}

// --- private folders --------------------------------------------------------------------------

TEST(MakePrivateFolder, MakesANewOwnerOnlyFolderAtEachCall) {
  TempDir dir;
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    std::error_code error = std::make_error_code(std::errc::io_error);  // cleared on success
    const PrivateFolder privateFolder = makePrivateFolder(dir / "work-XXXXXX", error);
    const fs::path& folder = privateFolder.path();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(dir.path(), folder.parent_path());
    const std::string name = folder.filename().string();
    EXPECT_EQ(11u, name.size()) << name;
    EXPECT_EQ(0u, name.rfind("work-", 0)) << name;
    EXPECT_NE("XXXXXX", name.substr(5)) << name;
    EXPECT_TRUE(fs::is_directory(folder)) << name;
    EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions() & fs::perms::all) << name;
    EXPECT_EQ(made.end(), std::find(made.begin(), made.end(), folder)) << name;
    made.push_back(folder);
  }
}

TEST(MakePrivateFolder, GivesTheReasonWhenNoFolderWasMade) {
  TempDir dir;
  const struct {
    const char* what;
    fs::path pattern;
    std::errc want;
  } cases[] = {
      {"missing parent", dir / "missing" / "work-XXXXXX", std::errc::no_such_file_or_directory},
      {"no XXXXXX at the end", dir / "work-XXXXXX.d", std::errc::invalid_argument},
      {"too few X", dir / "work-XXXXX", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    std::error_code error;
    EXPECT_EQ(fs::path(), makePrivateFolder(c.pattern, error).path()) << c.what;
    EXPECT_EQ(std::make_error_code(c.want), error) << c.what << ": " << error.message();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}
TEST(FileIdentity, IsOneForEveryNameOfAFolderAndDiffersBetweenFolders) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory(dir / "c");
  fs::create_directory_symlink(dir / "a", dir / "link");
  std::error_code error;
  const auto a = fileIdentity(dir / "a", error);
  ASSERT_TRUE(a) << error.message();
  for (const fs::path& name : {dir / "link", dir / "a" / "b" / "..", dir / "link" / "b" / ".."}) {
    EXPECT_EQ(a, fileIdentity(name, error)) << name;
  }
  EXPECT_NE(a, fileIdentity(dir / "c", error));
  EXPECT_FALSE(fileIdentity(dir / "missing", error));
  EXPECT_EQ(std::errc::no_such_file_or_directory, error);
}

TEST(FolderAndFoldersAbove, ClimbsFromTheFolderToTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(dir / "a" / "b", dir / "link");
  std::error_code error;
  // Through the link the way up is the real one: b, a, the test's folder and so on up to "/".
  const auto chain = folderAndFoldersAbove(dir / "link", error);
  ASSERT_TRUE(chain) << error.message();
  std::vector<std::optional<FileIdentity>> want;
  for (fs::path p = fs::canonical(dir / "a" / "b");; p = p.parent_path()) {
    want.push_back(fileIdentity(p, error));
    if (p == p.root_path()) break;
  }
  EXPECT_EQ(want, std::vector<std::optional<FileIdentity>>(chain->begin(), chain->end()));

  EXPECT_FALSE(folderAndFoldersAbove(dir / "missing", error));
  EXPECT_EQ(std::errc::no_such_file_or_directory, error);
  writeFile(dir / "file", "x");
  EXPECT_FALSE(folderAndFoldersAbove(dir / "file", error));
  EXPECT_EQ(std::errc::not_a_directory, error);
}

// ---- Folders read and changed through an open descriptor.

TEST(OpenFolder, OpensAFolderInsideItOnlyWhereNoLinkLeads) {
  TempDir dir;
  fs::create_directories(dir / "top" / "sub");
  writeFile(dir / "top" / "file", "x");
  fs::create_directory_symlink(dir / "top" / "sub", dir / "top" / "link");
  std::error_code error;
  // The folder itself is opened through a link: it is the one that the caller named.
  fs::create_directory_symlink(dir / "top", dir / "toplink");
  const auto top = OpenFolder::open(dir / "toplink", error);
  ASSERT_TRUE(top) << error.message();
  EXPECT_EQ(fileIdentity(dir / "top", error), top->identity());
  const auto sub = top->openFolder("sub", error);
  ASSERT_TRUE(sub) << error.message();
  EXPECT_EQ(fileIdentity(dir / "top" / "sub", error), sub->identity());
  struct Case {
    const char* name;
    std::errc want;
  };
  const std::vector<Case> cases = {{"link", std::errc::not_a_directory},
                                   {"file", std::errc::not_a_directory},
                                   {"missing", std::errc::no_such_file_or_directory}};
  for (const auto& c : cases) {
    EXPECT_FALSE(top->openFolder(c.name, error)) << c.name;
    EXPECT_EQ(c.want, error) << c.name << ": " << error.message();
  }
  EXPECT_FALSE(OpenFolder::open(dir / "top" / "file", error));
  EXPECT_EQ(std::errc::not_a_directory, error);
  if (geteuid() != 0) {  // root reads any folder
    fs::permissions(dir / "top" / "sub", fs::perms::none);
    EXPECT_FALSE(top->openFolder("sub", error));
    EXPECT_EQ(std::errc::permission_denied, error);
    fs::permissions(dir / "top" / "sub", fs::perms(0700));
  }
}

TEST(OpenFolder, ReadsExaminesAndRemovesInTheFolderItOpenedAfterItsNameLeadsElsewhere) {
  TempDir dir;
  writeFile(dir / "a" / "old.ruvo", "12345");
  writeFile(dir / "a" / "target.ruvo", "123");
  fs::create_symlink("target.ruvo", dir / "a" / "filelink");
  fs::create_directory(dir / "a" / "folder");
  writeFile(dir / "elsewhere" / "old.ruvo", "keep");
  std::error_code error;
  const auto a = OpenFolder::open(dir / "a", error);
  ASSERT_TRUE(a) << error.message();
  // The name "a" now leads to another folder, through a link.
  fs::rename(dir / "a", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "a");

  auto names = a->entryNames(error);
  ASSERT_TRUE(names) << error.message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ((std::vector<std::string>{"filelink", "folder", "old.ruvo", "target.ruvo"}), *names);

  const auto old = a->entryStatus("old.ruvo", false, error);
  ASSERT_TRUE(old) << error.message();
  EXPECT_EQ(fileIdentity(dir / "moved" / "old.ruvo", error), old->identity);
  EXPECT_EQ(EntryKind::File, old->kind);
  EXPECT_EQ(5u, old->size);
  const auto link = a->entryStatus("filelink", false, error);
  ASSERT_TRUE(link) << error.message();
  EXPECT_EQ(EntryKind::Link, link->kind);
  const auto target = a->entryStatus("filelink", true, error);
  ASSERT_TRUE(target) << error.message();
  EXPECT_EQ(EntryKind::File, target->kind);
  EXPECT_EQ(3u, target->size);
  EXPECT_EQ(EntryKind::Folder, a->entryStatus("folder", false, error)->kind);
  EXPECT_FALSE(a->entryStatus("missing", false, error));
  EXPECT_EQ(std::errc::no_such_file_or_directory, error);

  EXPECT_TRUE(a->removeEntry("old.ruvo", error)) << error.message();
  EXPECT_TRUE(a->removeEntry("filelink", error)) << error.message();
  EXPECT_FALSE(a->removeEntry("folder", error));
  EXPECT_EQ(std::errc::is_a_directory, error);
  EXPECT_FALSE(a->removeEntry("old.ruvo", error));
  EXPECT_EQ(std::errc::no_such_file_or_directory, error);
  EXPECT_FALSE(fs::exists(dir / "moved" / "old.ruvo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "moved" / "filelink")));
  EXPECT_TRUE(fs::exists(dir / "moved" / "target.ruvo"));
  EXPECT_TRUE(fs::is_directory(dir / "moved" / "folder"));
  EXPECT_EQ("keep", readFile(dir / "elsewhere" / "old.ruvo"));
}

// ---- End of the folders read and changed through an open descriptor.

TEST(RunLock, OneHolderAtATimeAndNoneOnceItsProcessEnded) {
  TempDir dir;
  const fs::path path = dir / "program.lock";
  const mode_t mask = umask(022);
  umask(mask);
  std::error_code error = std::make_error_code(std::errc::io_error);  // cleared
  RunLock first;
  ASSERT_EQ(RunLockState::Held, first.tryLock(path, error));
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(fs::perms(0600 & ~mask), fs::status(path).permissions());
  EXPECT_TRUE(heldLocked(path));

  // Another open of the same file, by another name of its folder too, finds it held.
  fs::create_directory_symlink(dir.path(), dir / "alias");
  RunLock second;
  EXPECT_EQ(RunLockState::Busy, second.tryLock(dir / "alias" / "program.lock", error));
  EXPECT_FALSE(error);
  first = RunLock();  // released; the file stays
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(RunLockState::Held, second.tryLock(path, error));
  second = RunLock();

  // A process that ends, however it ends, leaves the lock free.
  {
    const LockHolder holder(path);
    ASSERT_TRUE(holder.holds());
    RunLock beside;
    EXPECT_EQ(RunLockState::Busy, beside.tryLock(path, error));
  }  // killed
  RunLock after;
  EXPECT_EQ(RunLockState::Held, after.tryLock(path, error));

  // The open lock file is not handed to programs that this process starts.
  bool closeOnExec = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == path) {
      const int fd = std::stoi(entry.path().filename().string());
      closeOnExec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
  }
  EXPECT_TRUE(closeOnExec);
}

namespace {

constexpr uid_t kNobody = 65534;

// Writes an empty file `path` with the permission bits `mode`, whatever the umask.
void writeEmptyFile(const fs::path& path, mode_t mode) {
  writeFile(path, "");
  fs::permissions(path, fs::perms(mode));
}

// The owner and permission bits of the regular file `path`; nothing when it is no regular file.
std::optional<std::pair<uid_t, mode_t>> regularFileOwnerAndMode(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_uid, st.st_mode & 07777);
}

}  // namespace

// Whatever stands at a lock file's name and is no lock file of ours is replaced by one, so that
// neither an odd entry nor another account switches the lock off or holds it; nothing a link
// names is made or touched, and no entry that blocks an open holds the run.
TEST(RunLock, AnEntryThatIsNoLockFileOfOursIsReplacedByOne) {
  TempDir dir;
  fs::create_directory(dir / "folder.lock");
  ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0600));
  ASSERT_EQ(0, mkfifo((dir / "pipe.lock").c_str(), 0600));
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe.lock");
  writeEmptyFile(dir / "readable.lock", 0644);  // as lock files were made before
  writeEmptyFile(dir / "group.lock", 0660);
  const fs::path cases[] = {dir / "folder.lock",       dir / "pipe.lock",     dir / "link.lock",
                            dir / "link-to-pipe.lock", dir / "readable.lock", dir / "group.lock"};
  for (const fs::path& path : cases) {
    RunLock lock;
    std::error_code error;
    EXPECT_EQ(RunLockState::Held, lock.tryLock(path, error)) << path << ": " << error.message();
    const auto ownerAndMode = regularFileOwnerAndMode(path);
    EXPECT_EQ(std::make_pair(geteuid(), mode_t{0600}), ownerAndMode) << path;
    if (!ownerAndMode) continue;  // a pipe left there would hold the look below
    EXPECT_TRUE(heldLocked(path)) << path;
    RunLock second;
    EXPECT_EQ(RunLockState::Busy, second.tryLock(path, error)) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  // Nothing but the lock files is left beside them.
  EXPECT_EQ(7u, listFolder(dir.path()).size());
}

// Another account that holds a lock on the lock file as it was made before (readable by all), or
// on a file of ours that it can open, never stops a run: the run takes a new lock file of its own.
TEST(RunLock, AHolderOfAnotherAccountNeverStopsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hold a lock as another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));  // a player folder that others may read
  const fs::path path = dir / "program.lock";
  writeEmptyFile(path, 0644);
  const LockHolder holder(path, kNobody);
  ASSERT_TRUE(holder.holds());
  RunLock lock;
  std::error_code error;
  EXPECT_EQ(RunLockState::Held, lock.tryLock(path, error)) << error.message();
  // Now owner-only: the other account can no longer open it.
  const LockHolder late(path, kNobody);
  EXPECT_FALSE(late.holds());
}

// A lock file made by a run as root in a folder of another account is that account's, so its own
// runs still take it; a lock file of another account that the run cannot open is "no lock".
TEST(RunLock, ALockFileGoesToItsFoldersOwnerAndAnotherAccountsFileIsUnusable) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  ASSERT_EQ(0, chown(dir.path().c_str(), kNobody, kNobody));
  const fs::path path = dir / "program.lock";
  {
    RunLock lock;
    std::error_code error;
    ASSERT_EQ(RunLockState::Held, lock.tryLock(path, error)) << error.message();
    EXPECT_EQ(std::make_pair(kNobody, mode_t{0600}), regularFileOwnerAndMode(path));
  }
  const std::string asOwner = outputOfChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return std::string("no setuid");
    RunLock lock;
    std::error_code error;
    const RunLockState state = lock.tryLock(path, error);
    return std::to_string(static_cast<int>(state)) + ": " + error.message();
  });
  EXPECT_EQ(std::to_string(static_cast<int>(RunLockState::Held)) + ": Success", asOwner);

  ASSERT_EQ(0, chown(path.c_str(), 0, 0));  // now another account's, and owner-only
  const std::string asOther = outputOfChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return std::string("no setuid");
    RunLock lock;
    std::error_code error;
    const RunLockState state = lock.tryLock(path, error);
    return std::to_string(static_cast<int>(state)) + ": " + error.message();
  });
  EXPECT_EQ(std::to_string(static_cast<int>(RunLockState::Unusable)) + ": Permission denied",
            asOther);
}

TEST(RunLock, AnUnusableLockFileGivesTheReason) {
  TempDir dir;
  fs::create_directories(dir / "full.lock" / "inside");
  const struct {
    fs::path path;
    std::errc want;
  } cases[] = {
      {dir / "full.lock", std::errc::directory_not_empty},  // what it holds is not ours
      {dir / "missing" / "x.lock", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    RunLock lock;
    std::error_code error;
    EXPECT_EQ(RunLockState::Unusable, lock.tryLock(c.path, error)) << c.path;
    EXPECT_EQ(std::make_error_code(c.want), error) << c.path << ": " << error.message();
  }
  EXPECT_TRUE(fs::is_directory(dir / "full.lock" / "inside"));
}

TEST(TemporaryFolder, TakesTmpdirOnlyWhereItIsAFolderWeMayWriteIn) {
  TempDir dir;
  writeFile(dir / "a-file", "x");
  fs::create_directory(dir / "read-only");
  fs::permissions(dir / "read-only", fs::perms(0500));
  // access() grants root every folder: the read-only row only holds for other users.
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    std::optional<std::string> tmpdir;
    fs::path want;
  } cases[] = {
      {"unset", std::nullopt, "/tmp"},
      {"empty", "", "/tmp"},
      {"a folder that does not exist", (dir / "missing").string(), "/tmp"},
      {"a file", (dir / "a-file").string(), "/tmp"},
      {"a folder we may not write in", (dir / "read-only").string(),
       root ? dir / "read-only" : fs::path("/tmp")},
      {"a writable folder", dir.path().string(), dir.path()},
  };
  for (const auto& c : cases) {
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(c.want, temporaryFolder()) << c.what;
  }
  fs::permissions(dir / "read-only", fs::perms(0700));
}

TEST(RemoveAbandonedPrivateFolders, TakesOnlyUnlockedFoldersOfTheNameRule) {
  TempDir dir;
  TempDir elsewhere;
  writeFile(elsewhere / "kept", "x");
  const fs::path pattern = dir / "sorvo-update-XXXXXX";
  // Left by ended runs, with what they held.
  writeFile(dir / "sorvo-update-Ab3dE9/SorvoPlayerFileManager_x64.part", "partial");
  writeFile(dir / "sorvo-update-zz0000/nested/app.asar", "unpacked");
  // Never taken.
  std::error_code error;
  const PrivateFolder live = makePrivateFolder(pattern, error);
  ASSERT_FALSE(error) << error.message();
  writeFile(live.path() / "updateq9_x64.part", "downloading");
  fs::create_directory(dir / "sorvo-update-Other1");
  const LockHolder otherRun(dir / "sorvo-update-Other1");
  ASSERT_TRUE(otherRun.holds());
  for (const char* name : {"sorvo-update-ABCDE", "sorvo-update-ABCDEFG", "sorvo-update-AB-DEF",
                           "sorvo-test-ABCDEF", "other-ABCDEF"}) {
    fs::create_directory(dir / name);
  }
  writeFile(dir / "sorvo-update-File00", "a file");
  fs::create_directory_symlink(elsewhere.path(), dir / "sorvo-update-Link00");
  bool foreign = false;
  if (geteuid() == 0) {  // only root can give a folder to another user
    fs::create_directory(dir / "sorvo-update-Users0");
    foreign = chown((dir / "sorvo-update-Users0").c_str(), 4242, 4242) == 0;
  }

  std::vector<fs::path> removed;
  for (const LeftoverRemoval& r : removeAbandonedPrivateFolders(pattern)) {
    EXPECT_FALSE(r.error) << r.path << ": " << r.error.message();
    removed.push_back(r.path);
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ((std::vector<fs::path>{dir / "sorvo-update-Ab3dE9", dir / "sorvo-update-zz0000"}),
            removed);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {
      "other-ABCDEF",        "sorvo-test-ABCDEF",    "sorvo-update-AB-DEF",
      "sorvo-update-ABCDE",  "sorvo-update-ABCDEFG", "sorvo-update-File00",
      "sorvo-update-Link00", "sorvo-update-Other1",  live.path().filename().string()};
  if (foreign) want.push_back("sorvo-update-Users0");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, left);
  EXPECT_EQ("downloading", readFile(live.path() / "updateq9_x64.part"));
  EXPECT_EQ("x", readFile(elsewhere / "kept"));
  EXPECT_TRUE(removeAbandonedPrivateFolders(dir / "missing" / "sorvo-update-XXXXXX").empty());
}

TEST(RemoveAbandonedPrivateFolders, TakesAFolderOnceItsMakerHasLetGo) {
  TempDir dir;
  const fs::path pattern = dir / "work-XXXXXX";
  std::error_code error;
  fs::path made;
  {
    const PrivateFolder folder = makePrivateFolder(pattern, error);
    ASSERT_FALSE(error);
    made = folder.path();
    EXPECT_TRUE(removeAbandonedPrivateFolders(pattern).empty());
    EXPECT_TRUE(fs::is_directory(made));
    // Nor can another process take its lock meanwhile.
    const LockHolder another(made);
    EXPECT_FALSE(another.holds());
  }
  const std::vector<LeftoverRemoval> removals = removeAbandonedPrivateFolders(pattern);
  ASSERT_EQ(1u, removals.size());
  EXPECT_EQ(made, removals[0].path);
  EXPECT_FALSE(fs::exists(made));
}

TEST(RemoveAbandonedPrivateFolders, ACleanUpBesideMakersNeverTakesALiveFolder) {
  // The clean-up may find a folder between its making and its lock; the maker must then make
  // another, and never hand out a folder that is gone.
  TempDir dir;
  const fs::path pattern = dir / "work-XXXXXX";
  std::atomic<bool> done{false};
  int lost = 0;
  std::thread maker([&] {
    for (int i = 0; i < 400; ++i) {
      std::error_code error;
      const PrivateFolder folder = makePrivateFolder(pattern, error);
      std::ofstream out(folder.path() / "a.part");
      out << "x";
      out.close();
      if (error || !out || !fs::is_regular_file(folder.path() / "a.part")) ++lost;
      std::error_code ignored;
      fs::remove_all(folder.path(), ignored);
    }
    done = true;
  });
  while (!done) removeAbandonedPrivateFolders(pattern);
  maker.join();
  EXPECT_EQ(0, lost);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// --- process names ----------------------------------------------------------------------------

TEST(ExeNameMatches, IgnoresCaseAndTheExeSuffixOfTheWantedName) {
  struct Case {
    const char* exe;
    const char* wanted;
    bool want;
  };
  const Case cases[] = {
      {"SorvoPlayer", "SorvoPlayer.exe", true},
      {"sorvoplayer", "SorvoPlayer.exe", true},
      {"SorvoPlayer", "SORVOPLAYER.EXE", true},
      {"sorvoplayer.EXE", "SorvoPlayer.exe", true},
      {"SorvoPlayerFileManager", "SorvoPlayerFileManager.exe", true},
      {"SorvoPlayer.exe", "SorvoPlayer", false},
      {"SorvoPlayerFileManager", "SorvoPlayer.exe", false},
      {"SorvoPlayer", "SorvoPlayerFileManager.exe", false},
      {"SorvoPlaye", "SorvoPlayer.exe", false},
      {"SorvoPlayer", "SorvoPlayerexe", false},
      {"", ".exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, exeNameMatches(c.exe, c.wanted)) << c.exe << " / " << c.wanted;
  }
}

TEST(PlatformExecutableName, DropsATrailingExe) {
  const std::pair<const char*, const char*> cases[] = {
      {"SorvoPlayer.exe", "SorvoPlayer"}, {"updateq9.EXE", "updateq9"},
      {"SorvoPlayer", "SorvoPlayer"},     {"a.exe.exe", "a.exe"},
      {"app.exe.zip", "app.exe.zip"},     {".exe", ".exe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, platformExecutableName(in)) << in;
}

// --- process list -----------------------------------------------------------------------------

TEST(ListProcessesIn, ReadsTheExecutableOrElseTheFirstArgument) {
  TempDir proc;
  fs::create_directories(proc / "100");
  fs::create_symlink("/opt/player/SorvoPlayer", proc / "100" / "exe");
  fs::create_directories(proc / "200");
  fs::create_symlink("/opt/player/SorvoPlayerFileManager (deleted)", proc / "200" / "exe");
  writeFile(proc / "300" / "cmdline", std::string("/usr/bin/python3\0-u\0x.py\0", 25));
  writeFile(proc / "400" / "cmdline", "");  // a kernel thread: no executable, no arguments
  fs::create_directories(proc / "500");
  fs::create_symlink("/usr/bin/updateq9", proc / "500" / "exe");  // the caller
  fs::create_directories(proc / "self");
  fs::create_symlink("/usr/bin/other", proc / "self" / "exe");
  writeFile(proc / "600" / "cmdline", std::string("relative-name\0", 14));

  auto found = listProcessesIn(proc.path(), 500);
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& p : found) got.emplace_back(p.pid, p.exeFile);
  const std::vector<std::pair<std::uint32_t, std::string>> want = {{100, "SorvoPlayer"},
                                                                   {200, "SorvoPlayerFileManager"},
                                                                   {300, "python3"},
                                                                   {600, "relative-name"}};
  EXPECT_EQ(want, got);
}

// A running copy of sleep named `name` in `dir`, listed under that name before this returns.
std::unique_ptr<ChildProcess> startListedSleeper(const fs::path& dir, const std::string& name) {
  const fs::path exe = dir / name;
  fs::copy_file("/bin/sleep", exe);
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{exe.string(), "60"});
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const bool listed = waitFor([&] {
    const auto processes = listProcesses();
    return std::any_of(processes.begin(), processes.end(),
                       [&](const ProcessEntry& p) { return p.pid == pid && p.exeFile == name; });
  });
  EXPECT_TRUE(listed) << name << " pid " << pid;
  return child;
}

// The calling program's executable name, as the process list gives it.
std::string ownExeName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

TEST(ListProcesses, FindsAChildByNameAndTerminatesIt) {
  TempDir dir;
  const fs::path exe = dir / "SorvoTestProc";
  fs::copy_file("/bin/sleep", exe);
  ChildProcess child({exe.string(), "60"});
  const auto pid = static_cast<std::uint32_t>(child.pid());

  bool sawSelf = false;
  std::string listedName;
  const bool found = waitFor([&] {
    bool hit = false;
    for (const auto& p : listProcesses()) {
      if (p.pid == static_cast<std::uint32_t>(getpid())) sawSelf = true;
      if (p.pid == pid && exeNameMatches(p.exeFile, "SorvoTestProc.exe")) {
        hit = true;
        listedName = p.exeFile;
      }
    }
    return hit;
  });
  ASSERT_TRUE(found) << "pid " << pid;
  EXPECT_FALSE(sawSelf);

  const std::optional<ProcessHandle> handle = openProcessForTerminate(pid, listedName);
  ASSERT_TRUE(handle);
  EXPECT_EQ(pid, handle->pid());
  EXPECT_TRUE(terminateProcess(*handle));
  EXPECT_EQ(128 + SIGKILL, child.wait());
}

TEST(OpenProcessForTerminate, RefusesPidsThatNameNoSingleProcess) {
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  std::uint32_t unused = 0;
  ASSERT_TRUE(pidMax >> unused);  // ids run below pid_max, so this one is never in use
  for (const std::uint32_t pid : {unused, 0u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(openProcessForTerminate(pid, ownExeName())) << pid;
  }
  EXPECT_TRUE(openProcessForTerminate(static_cast<std::uint32_t>(getpid()), ownExeName()));
}

// The listed process may end, or its number pass to another program, before it is opened.
TEST(OpenProcessForTerminate, RefusesAProcessThatIsNoLongerTheListedOne) {
  TempDir dir;
  auto child = startListedSleeper(dir.path(), "SorvoTestProc");
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_FALSE(openProcessForTerminate(pid, "SorvoOtherProc"));
  EXPECT_FALSE(openProcessForTerminate(pid, "sorvotestproc"));
  EXPECT_TRUE(openProcessForTerminate(pid, "SorvoTestProc"));

  child->kill(SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
  EXPECT_FALSE(openProcessForTerminate(pid, "SorvoTestProc")) << "ended, not yet reaped";
  child->wait();
  EXPECT_FALSE(openProcessForTerminate(pid, "SorvoTestProc")) << "ended and reaped";
}

TEST(TerminateProcess, SignalsThroughTheHandleOnly) {
  TempDir dir;
  auto child = startListedSleeper(dir.path(), "SorvoTestProc");
  std::optional<ProcessHandle> handle =
      openProcessForTerminate(static_cast<std::uint32_t>(child->pid()), "SorvoTestProc");
  ASSERT_TRUE(handle);
  // Moving hands the process over; the emptied handle reaches nothing.
  std::optional<ProcessHandle> moved(std::move(*handle));
  EXPECT_EQ(-1, handle->fd());
  EXPECT_FALSE(terminateProcess(*handle));
  const int fd = moved->fd();
  EXPECT_NE(-1, fcntl(fd, F_GETFD));

  // Once the process has ended, its handle no longer signals anything.
  child->kill(SIGTERM);
  EXPECT_EQ(128 + SIGTERM, child->wait());
  EXPECT_FALSE(terminateProcess(*moved));

  moved.reset();
  EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the handle was not closed";
}

// For a child process: makes pidfd_open answer ENOSYS, as a kernel before 5.3 does, then tries
// to open `pid`. Exits with 0 when nothing was opened, 1 when a handle was, 2 when the filter
// could not be set.
[[noreturn]] void exitAfterOpeningWithoutPidfd(std::uint32_t pid, const std::string& name) {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::exit(2);
  }
  std::exit(openProcessForTerminate(pid, name) ? 1 : 0);
}

// Where the kernel has no pidfd, nothing is opened: no process is signalled by its number.
TEST(OpenProcessForTerminate, OpensNothingWithoutPidfd) {
  const auto parent = static_cast<std::uint32_t>(getpid());
  ASSERT_TRUE(openProcessForTerminate(parent, ownExeName()));
  EXPECT_EXIT(exitAfterOpeningWithoutPidfd(parent, ownExeName()), ::testing::ExitedWithCode(0), "");
}

TEST(TerminateProcess, NeverTerminatesTheCallerOrItsGroup) {
  const std::optional<ProcessHandle> self =
      openProcessForTerminate(static_cast<std::uint32_t>(getpid()), ownExeName());
  ASSERT_TRUE(self);
  EXPECT_FALSE(terminateProcess(*self));
  // Pid 0 would name the caller's process group; try it in a child with a group of its own.
  EXPECT_EXIT(
      {
        setpgid(0, 0);
        const auto group = openProcessForTerminate(0, ownExeName());
        std::exit(group && terminateProcess(*group) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- detached start ---------------------------------------------------------------------------

// A script that records, in `marker` and only once it is complete: its working directory, its
// pid, its parent pid and session id, where its standard input points and what its `probeFd`
// is.
void writeProbeScript(const fs::path& script, const fs::path& marker, int probeFd) {
  const std::string fd = "/proc/$$/fd/";
  writeFile(script,
            "#!/bin/sh\n"
            "in=$(readlink " +
                fd +
                "0)\n"
                "probe=$(readlink " +
                fd + std::to_string(probeFd) +
                " || echo closed)\n"
                "stat=$(cut -d' ' -f4,6 /proc/$$/stat)\n"
                "printf '%s\\n' \"$(pwd)\" \"$$\" \"$stat\" \"$in\" \"$probe\" > '" +
                marker.string() +
                ".part'\n"
                "mv '" +
                marker.string() + ".part' '" + marker.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

// Reads the probe's marker, then waits for the probe to end (killing it past the limit).
std::vector<std::string> readProbe(const fs::path& marker) {
  EXPECT_TRUE(waitFor([&] { return fs::exists(marker); })) << marker;
  if (!fs::exists(marker)) return {};
  auto got = lines(readFile(marker));
  if (got.size() > 1) {
    const pid_t pid = std::stoi(got[1]);
    const auto ended = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    };
    if (!waitFor(ended)) kill(pid, SIGKILL);
  }
  return got;
}

TEST(StartProgramDetached, RunsTheProgramInItsFolderDetachedFromUs) {
  TempDir dir;
  const fs::path work = dir / "work dir";
  fs::create_directories(work);
  const int probeFd = open((dir / "probe").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(probeFd, 3);
  writeProbeScript(dir / "probe.sh", dir / "marker", probeFd);

  {
    // Our standard input is a pipe meanwhile, so the probe shows whether it was replaced.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    const int savedStdin = dup(0);
    dup2(pipeFds[0], 0);
    startProgramDetached(dir / "probe.sh", work);
    dup2(savedStdin, 0);
    for (const int fd : {savedStdin, pipeFds[0], pipeFds[1]}) close(fd);
  }
  const auto got = readProbe(dir / "marker");
  close(probeFd);
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ(fs::canonical(work).string(), got[0]);
  std::istringstream stat(got[2]);
  pid_t parent = 0, session = 0;
  ASSERT_TRUE(stat >> parent >> session) << got[2];
  EXPECT_NE(getpid(), parent);
  EXPECT_NE(getsid(0), session);
  EXPECT_EQ("/dev/null", got[3]);
  EXPECT_NE(fs::canonical(dir / "probe").string(), got[4]);  // our open file was not passed on
  // Neither the program nor the intermediate child is left as a child of ours.
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST(StartProgramDetached, TakesARelativeProgramFromTheCallersFolder) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  writeProbeScript(dir / "bin" / "probe.sh", dir / "marker", 3);
  {
    ScopedCwd cwd(dir.path());
    startProgramDetached(fs::path("bin") / "probe.sh", dir / "work");
  }
  const auto got = readProbe(dir / "marker");
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ(fs::canonical(dir / "work").string(), got[0]);
}
