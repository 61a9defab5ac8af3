#include "common/file_write.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/lock_holder.h"
#include "tests/support/process.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The umask of the process, read without changing it for longer than this call.
mode_t currentUmask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

TEST(WriteFileAtomically, WritesOrCopiesTheWholeFileAndLeavesNothingElse) {
  TempDir dir;
  const std::string binary("x\0y\n", 4);
  const std::string big(3 * 524288 + 11, 'b');  // more than one chunk of a copy
  writeFile(dir / "source-big", big);
  writeFile(dir / "source-short", "short");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bytes with a zero byte", [&](const fs::path& p) { writeFileAtomically(p, binary); },
       binary},
      {"shorter bytes over a longer file", [](const fs::path& p) { writeFileAtomically(p, "ab"); },
       "ab"},
      {"empty", [](const fs::path& p) { writeFileAtomically(p, "", Durability::SurvivesPowerCut); },
       ""},
      {"copy of several chunks",
       [&](const fs::path& p) {
         copyFileAtomically(dir / "source-big", p, Durability::SurvivesPowerCut);
       },
       big},
      {"copy of a shorter file",
       [&](const fs::path& p) { copyFileAtomically(dir / "source-short", p); }, "short"},
  };
  for (const Case& c : cases) {
    c.write(dir / "target");
    EXPECT_EQ(c.want, readFile(dir / "target")) << c.what;
    EXPECT_EQ((std::vector<std::string>{"source-big", "source-short", "target"}),
              listFolder(dir.path()))
        << c.what;
  }
}

TEST(WriteFileAtomically, KeepsThePermissionsOfTheReplacedFileOrSetsTheNewFileMode) {
  const mode_t byDefault = 0666 & ~currentUmask();
  struct Case {
    std::string what;
    std::optional<mode_t> before;  // the replaced file's mode; none: no file to replace
    std::optional<fs::perms> newFileMode;
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"executable replaced", 0755, fs::perms(0644), 0755},
      {"private file replaced", 0600, std::nullopt, 0600},
      {"setuid and sticky bits kept", 07755, fs::perms(0644), 07755},
      {"new file, given mode set exactly", std::nullopt, fs::perms(0777), 0777},
      {"new file, given mode", std::nullopt, fs::perms(0640), 0640},
      {"new file, no mode: as a created file", std::nullopt, std::nullopt, byDefault},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "source", "new");
    ASSERT_EQ(0, chmod((dir / "source").c_str(), 0600));  // the source's mode counts for nothing
    for (const std::string name : {"written", "copied"}) {
      const fs::path target = dir / name;
      if (c.before) {
        writeFile(target, "old");
        ASSERT_EQ(0, chmod(target.c_str(), *c.before)) << c.what;
      }
      if (name == "written") {
        writeFileAtomically(target, "new", Durability::Ordinary, c.newFileMode);
      } else {
        copyFileAtomically(dir / "source", target, Durability::SurvivesPowerCut, c.newFileMode);
      }
      EXPECT_EQ("new", readFile(target)) << c.what << ", " << name;
      EXPECT_EQ(c.want, modeOf(target)) << std::oct << c.what << ", " << name;
    }
    EXPECT_EQ((std::vector<std::string>{"copied", "source", "written"}), listFolder(dir.path()))
        << c.what;
  }
}

TEST(WriteFileAtomically, KeepsTheOwnerOfTheReplacedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  TempDir dir;
  const fs::path target = dir / "a.bin";
  writeFile(target, "old");
  ASSERT_EQ(0, chown(target.c_str(), 4242, 4343));
  ASSERT_EQ(0, chmod(target.c_str(), 06750));  // a change of owner must not clear these bits
  writeFileAtomically(target, "new");
  struct stat st {};
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(4242u, st.st_uid);
  EXPECT_EQ(4343u, st.st_gid);
  EXPECT_EQ(06750u, st.st_mode & 07777);
}

// Both ways of writing `bytes` over `target`: from bytes and as a copy of `dir`/source, which
// holds `bytes`.
void writeBothWays(const fs::path& dir, const std::string& how, const fs::path& target,
                   std::optional<fs::perms> newFileMode = std::nullopt,
                   const std::string& bytes = "new") {
  if (how == "written") {
    writeFileAtomically(target, bytes, Durability::Ordinary, newFileMode);
  } else {
    copyFileAtomically(dir / "source", target, Durability::SurvivesPowerCut, newFileMode);
  }
}

// The mode and size of each temporary file a write had at each stage, as the probe saw them.
struct TemporarySighting {
  TemporaryFileStage stage;
  mode_t mode;
  off_t size;
};

TEST(WriteFileAtomically, TheTemporaryIsOwnerOnlyFromItsCreationAndFinalBeforeItsFirstByte) {
  const mode_t byDefault = 0666 & ~currentUmask();
  struct Case {
    std::string what;
    std::optional<mode_t> before;  // the replaced file's mode; none: no file to replace
    bool link;                     // a link to the replaced file stands at the target
    std::optional<fs::perms> newFileMode;
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"private file replaced", 0600, false, std::nullopt, 0600},
      {"file readable by all replaced", 0644, false, std::nullopt, 0644},
      {"new file, given mode", std::nullopt, false, fs::perms(0640), 0640},
      {"new file, no mode", std::nullopt, false, std::nullopt, byDefault},
      {"link to a private file", 0600, true, fs::perms(0644), 0600},
  };
  for (const Case& c : cases) {
    for (const std::string how : {"written", "copied"}) {
      TempDir dir;
      writeFile(dir / "source", "new");
      const fs::path target = dir / "config.json";
      const fs::path replaced = c.link ? dir / "elsewhere" / "config.json" : target;
      if (c.before) {
        writeFile(replaced, "old");
        ASSERT_EQ(0, chmod(replaced.c_str(), *c.before));
      }
      if (c.link) fs::create_symlink(replaced, target);
      std::vector<TemporarySighting> seen;
      const ScopedOverride probe(
          temporaryFileProbe, [&](const fs::path& temporary, TemporaryFileStage stage) {
            struct stat st {};
            ASSERT_EQ(0, stat(temporary.c_str(), &st));
            seen.push_back({stage, static_cast<mode_t>(st.st_mode & 07777), st.st_size});
          });

      writeBothWays(dir.path(), how, target, c.newFileMode);

      ASSERT_LE(2u, seen.size()) << c.what << ", " << how;
      EXPECT_EQ(TemporaryFileStage::Created, seen.front().stage);
      EXPECT_EQ(0u, seen.front().mode & 077)
          << std::oct << seen.front().mode << ": " << c.what << ", " << how;
      const auto prepared = std::find_if(seen.begin(), seen.end(), [](const TemporarySighting& s) {
        return s.stage == TemporaryFileStage::Prepared;
      });
      ASSERT_NE(seen.end(), prepared) << c.what << ", " << how;
      EXPECT_EQ(c.want, prepared->mode) << std::oct << c.what << ", " << how;
      EXPECT_EQ(0, prepared->size) << c.what << ", " << how;
      EXPECT_EQ(c.want, modeOf(target)) << std::oct << c.what << ", " << how;
      EXPECT_EQ("new", readFile(target)) << c.what << ", " << how;
    }
  }
}

TEST(WriteFileAtomically, ALinkInPlaceOfTheTargetIsReplacedByAPlainFileNoMoreOpenThanItsFile) {
  constexpr gid_t kOtherGroup = 4343;
  struct Case {
    std::string what;
    std::optional<mode_t> linkedMode;  // the mode of the file the link names; none: dangling
    bool linkedInOtherGroup;           // that file belongs to a group the writer's file will not
    std::optional<fs::perms> newFileMode;
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"link to a private file", 0600, false, fs::perms(0644), 0600},
      {"link to a private file, no mode given", 0600, false, std::nullopt, 0600},
      {"link to a setuid file", 04755, false, fs::perms(0600), 0755},
      {"link to a setuid, setgid and sticky file, no mode given", 07777, false, std::nullopt, 0777},
      {"link to a group-readable file of another group", 0640, true, fs::perms(0644), 0600},
      {"dangling link", std::nullopt, false, fs::perms(0644), 0600},
      {"dangling link, no mode given", std::nullopt, false, std::nullopt, 0600},
      {"dangling link, an executable", std::nullopt, false, fs::perms(0755), 0700},
  };
  for (const Case& c : cases) {
    if (c.linkedInOtherGroup && geteuid() != 0) continue;  // only root gives a file away
    for (const std::string how : {"written", "copied"}) {
      TempDir dir;
      writeFile(dir / "source", "new");
      const fs::path linked = dir / "elsewhere" / "state.json";
      if (c.linkedMode) {
        writeFile(linked, "old");
        if (c.linkedInOtherGroup) {
          ASSERT_EQ(0, chown(linked.c_str(), geteuid(), kOtherGroup));
        }
        ASSERT_EQ(0, chmod(linked.c_str(), *c.linkedMode));
      }
      const fs::path target = dir / "snapshot_state.json";
      fs::create_symlink(linked, target);

      writeBothWays(dir.path(), how, target, c.newFileMode);

      struct stat st {};
      ASSERT_EQ(0, lstat(target.c_str(), &st)) << c.what;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what << ", " << how;
      EXPECT_EQ(getegid(), st.st_gid) << c.what << ", " << how;
      EXPECT_EQ(c.want, st.st_mode & 07777) << std::oct << c.what << ", " << how;
      EXPECT_EQ("new", readFile(target)) << c.what;
      if (c.linkedMode) {
        EXPECT_EQ("old", readFile(linked)) << c.what;
        EXPECT_EQ(*c.linkedMode, modeOf(linked)) << std::oct << c.what;
      } else {
        EXPECT_FALSE(fs::exists(linked)) << c.what;
      }
    }
  }
}

// Drops root for the user `uid` and the group `gid` alone, for good; true when done.
bool becomeUser(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// Runs `work` in a child process that has dropped root for the user `uid` and the group `gid`
// alone, and `meanwhile` in this process while the child runs; true when `work` returned.
bool runAs(
    uid_t uid, gid_t gid, const std::function<void()>& work,
    const std::function<void()>& meanwhile = [] {}) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!becomeUser(uid, gid)) _exit(2);
    try {
      work();
    } catch (const std::exception&) {
      _exit(1);
    }
    _exit(0);
  }
  if (child > 0) meanwhile();
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(WriteFileAtomically, KeepsSetuidAndSetgidOnlyWithTheOwnerAndTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make files of other owners";
  constexpr uid_t kWriter = 4242;  // the writing process's user and only group
  constexpr gid_t kWriterGroup = 4343;
  struct Case {
    std::string what;
    std::string bytes;  // an empty file is never written to, which would clear the bits anyway
    uid_t uid;
    gid_t gid;
    mode_t before;
    uid_t wantUid;
    gid_t wantGid;
    mode_t want;
  };
  // Where the group is not kept, the group and the others get no more than both had before.
  const std::vector<Case> cases = {
      {"another owner and group", "new", 4444, 4444, 06755, kWriter, kWriterGroup, 0755},
      {"another owner and group, empty", "", 4444, 4444, 06755, kWriter, kWriterGroup, 0755},
      {"the writer's own file", "new", kWriter, kWriterGroup, 06755, kWriter, kWriterGroup, 06755},
      {"the writer's file in another group, empty", "", kWriter, 5555, 06750, kWriter, kWriterGroup,
       0700},
      {"another owner, no setuid", "new", 4444, 4444, 01644, kWriter, kWriterGroup, 01644},
      {"another owner, others shut out", "new", 4444, 4444, 0750, kWriter, kWriterGroup, 0700},
      {"another owner, its group shut out", "new", 4444, 4444, 0705, kWriter, kWriterGroup, 0700},
      {"another owner, the writer's group", "new", 4444, kWriterGroup, 06755, kWriter, kWriterGroup,
       0755},
  };
  for (const Case& c : cases) {
    for (const std::string how : {"written", "copied"}) {
      TempDir dir;
      ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
      writeFile(dir / "source", c.bytes);
      const fs::path target = dir / "updateq9";
      writeFile(target, "old");
      ASSERT_EQ(0, chown(target.c_str(), c.uid, c.gid));
      ASSERT_EQ(0, chmod(target.c_str(), c.before));

      EXPECT_TRUE(runAs(kWriter, kWriterGroup,
                        [&] { writeBothWays(dir.path(), how, target, std::nullopt, c.bytes); }))
          << c.what << ", " << how;

      struct stat st {};
      ASSERT_EQ(0, stat(target.c_str(), &st));
      EXPECT_EQ(c.bytes, readFile(target)) << c.what << ", " << how;
      EXPECT_EQ(c.wantUid, st.st_uid) << c.what << ", " << how;
      EXPECT_EQ(c.wantGid, st.st_gid) << c.what << ", " << how;
      EXPECT_EQ(c.want, st.st_mode & 07777) << std::oct << c.what << ", " << how;
    }
  }
}

// A POSIX ACL as the kernel keeps it in an extended attribute: version 2, then per entry its
// tag, permission bits and id, each little-endian.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perms;
  std::uint32_t id = 0xFFFFFFFF;  // a user or group id for named entries only
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;

std::string aclValue(const std::vector<AclEntry>& entries) {
  std::string value;
  auto put = [&](std::uint32_t number, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((number >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perms, 2);
    put(e.id, 4);
  }
  return value;
}

// The access ACL of `path`, or empty when it has none.
std::string accessAclOf(const fs::path& path) {
  char value[1024];
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

TEST(WriteFileAtomically, KeepsTheAccessAclOfTheReplacedFile) {
  // user::rw-, the user 4242 r--, group::---, mask::r--, other::---: mode 0640.
  const std::string namedReader =
      aclValue({{kUserObj, 6}, {kUser, 4, 4242}, {kGroupObj, 0}, {kMask, 4}, {kOther, 0}});
  struct Case {
    std::string what;
    std::string replacedAcl;       // empty: none
    std::string folderDefaultAcl;  // empty: none
    std::string wantAcl;
    mode_t wantMode;
  };
  const std::vector<Case> cases = {
      {"a named reader", namedReader, "", namedReader, 0640},
      {"a named reader, the folder's default ACL another", namedReader,
       aclValue({{kUserObj, 7}, {kUser, 7, 4343}, {kGroupObj, 7}, {kMask, 7}, {kOther, 7}}),
       namedReader, 0640},
      {"none, the folder's default ACL naming a user", "",
       aclValue({{kUserObj, 6}, {kUser, 6, 4343}, {kGroupObj, 4}, {kMask, 6}, {kOther, 0}}), "",
       0640},
  };
  for (const Case& c : cases) {
    for (const std::string how : {"written", "copied"}) {
      TempDir dir;
      writeFile(dir / "source", "new");
      const fs::path target = dir / "snapshot_state.json";
      writeFile(target, "old");
      ASSERT_EQ(0, chmod(target.c_str(), 0640));
      if (!c.replacedAcl.empty() && setxattr(target.c_str(), "system.posix_acl_access",
                                             c.replacedAcl.data(), c.replacedAcl.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
        FAIL() << "setting the ACL: " << std::strerror(errno);
      }
      ASSERT_EQ(0640u, modeOf(target)) << c.what;
      if (!c.folderDefaultAcl.empty()) {
        ASSERT_EQ(0, setxattr(dir.path().c_str(), "system.posix_acl_default",
                              c.folderDefaultAcl.data(), c.folderDefaultAcl.size(), 0))
            << std::strerror(errno);
      }

      writeBothWays(dir.path(), how, target);

      EXPECT_EQ("new", readFile(target)) << c.what << ", " << how;
      EXPECT_EQ(c.wantAcl, accessAclOf(target)) << c.what << ", " << how;
      EXPECT_EQ(c.wantMode, modeOf(target)) << std::oct << c.what << ", " << how;
    }
  }
}

// An account that the test tries a file as: its user and its only group.
struct Account {
  uid_t uid;
  gid_t gid;
};

// What `account` may do with `path`, tried in a child process as that account: "r" or "-", then
// "w" or "-".
std::string accessFor(const Account& account, const fs::path& path) {
  return outputOfChild([&] {
    if (!becomeUser(account.uid, account.gid)) return std::string("??");
    std::string access;
    for (const auto& [flags, letter] : {std::pair{O_RDONLY, 'r'}, std::pair{O_WRONLY, 'w'}}) {
      const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
      access += fd >= 0 ? letter : '-';
      if (fd >= 0) close(fd);
    }
    return access;
  });
}

// What each of `accounts` may do with `path` (see accessFor), separated by blanks.
std::string accessFor(const std::vector<Account>& accounts, const fs::path& path) {
  std::string all;
  for (const Account& account : accounts) {
    all += (all.empty() ? "" : " ") + accessFor(account, path);
  }
  return all;
}

// True when `wider` (of accessFor) lets no account do anything that `narrower` does not.
bool givesNoMore(const std::string& wider, const std::string& narrower) {
  if (wider.size() != narrower.size()) return false;
  for (std::size_t i = 0; i < wider.size(); ++i) {
    if (wider[i] != '-' && wider[i] != narrower[i]) return false;
  }
  return true;
}

// The name of `stage`, for messages.
std::string stageName(TemporaryFileStage stage) {
  static const char* const kNames[] = {"created",    "owner taken", "ACL taken",
                                       "mode taken", "prepared",    "written"};
  return kNames[static_cast<int>(stage)];
}

// What the accounts could do with a write's temporary file after one of its steps.
struct StageAccess {
  TemporaryFileStage stage;
  std::string access;
};

// Runs `write` in a child process as the user `uid`, with `gid` its only group. After each step
// of the write's temporary file the child waits while this process tries that file as each of
// `accounts`. Returns what they could do after each step; `wrote` says whether `write` returned.
std::vector<StageAccess> watchWrite(uid_t uid, gid_t gid, const std::function<void()>& write,
                                    const std::vector<Account>& accounts, bool& wrote) {
  int stages[2];
  int acks[2];
  std::vector<StageAccess> seen;
  wrote = false;
  if (pipe(stages) != 0) return seen;
  if (pipe(acks) != 0) {
    close(stages[0]);
    close(stages[1]);
    return seen;
  }
  const auto writeTellingEachStep = [&] {
    close(stages[0]);
    close(acks[1]);
    temporaryFileProbe = [&](const fs::path& temporary, TemporaryFileStage stage) {
      const std::string line =
          std::to_string(static_cast<int>(stage)) + " " + temporary.string() + "\n";
      char ack = 0;
      if (::write(stages[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          read(acks[0], &ack, 1) != 1) {
        _exit(3);
      }
    };
    write();
  };
  const auto tryEachStep = [&] {
    close(stages[1]);
    close(acks[0]);
    FILE* in = fdopen(stages[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t size; in != nullptr && (size = getline(&line, &capacity, in)) > 1;) {
      const std::string text(line, static_cast<std::size_t>(size - 1));
      const std::size_t blank = text.find(' ');
      seen.push_back({static_cast<TemporaryFileStage>(std::stoi(text.substr(0, blank))),
                      accessFor(accounts, text.substr(blank + 1))});
      if (::write(acks[1], "k", 1) != 1) break;
    }
    std::free(line);
    if (in != nullptr) std::fclose(in);
    close(acks[1]);
  };
  wrote = runAs(uid, gid, writeTellingEachStep, tryEachStep);
  return seen;
}

TEST(WriteFileAtomically, NoStepOpensTheFileToAnAccountThatTheFileItReplacesShutOut) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can try a file as other accounts";
  constexpr uid_t kWriter = 4200;  // a writer that is not root, of this only group
  constexpr gid_t kWriterGroup = 4201;
  constexpr uid_t kOwner = 4260;  // the owner of files that root replaces
  constexpr gid_t kFileGroup = 4343, kFolderGroup = 4344;
  // The accounts tried, in the order of the expected access below.
  const std::vector<Account> accounts = {
      {4242, 4242},          // named in the ACLs below
      {4250, kFileGroup},    // a member of the replaced file's group
      {4251, kFolderGroup},  // a member of the setgid folder's group
      {4252, kWriterGroup},  // a member of the writer's group
      {4253, 4253},          // anyone else
  };
  const std::string namedReader =
      aclValue({{kUserObj, 6}, {kUser, 4, 4242}, {kGroupObj, 4}, {kMask, 4}, {kOther, 0}});
  const std::string groupNarrowerThanMask =
      aclValue({{kUserObj, 6}, {kUser, 4, 4242}, {kGroupObj, 0}, {kMask, 4}, {kOther, 0}});
  const std::string namedWriter =
      aclValue({{kUserObj, 6}, {kUser, 6, 4242}, {kGroupObj, 6}, {kMask, 6}, {kOther, 0}});
  enum class How { Written, Copied, ThroughALink, StampCopy };
  struct Case {
    std::string what;
    How how;
    uid_t writer;                // root, or kWriter
    std::optional<mode_t> mode;  // of the file replaced (or named, or copied); none: no file
    uid_t owner;
    gid_t group;
    std::string fileAcl;    // the access ACL of that file; empty: none
    std::string folderAcl;  // the folder's default ACL; empty: none
    bool setgidFolder;      // the folder is of kFolderGroup, with the setgid bit
    std::string want;       // what the accounts may do with the file written
  };
  const std::vector<Case> cases = {
      {"the folder's default ACL names a reader", How::Written, 0, 0640, kOwner, kFileGroup, "",
       namedReader, false, "-- r- -- -- --"},
      {"the folder's default ACL names a reader, a copy", How::Copied, 0, 0640, kOwner, kFileGroup,
       "", namedReader, false, "-- r- -- -- --"},
      {"the file's group:: is narrower than its mask", How::Written, 0, 0640, kOwner, kFileGroup,
       groupNarrowerThanMask, "", false, "r- -- -- -- --"},
      {"the file's group:: is narrower than its mask, a copy", How::Copied, 0, 0640, kOwner,
       kFileGroup, groupNarrowerThanMask, namedWriter, false, "r- -- -- -- --"},
      {"a setgid folder of another group", How::Written, kWriter, 0640, kWriter, kFileGroup, "", "",
       true, "-- -- -- -- --"},
      {"the file's group is not the writer's", How::Written, kWriter, 0640, kWriter, kFileGroup, "",
       "", false, "-- -- -- -- --"},
      {"a group shut out by bits narrower than the others'", How::Written, kWriter, 0604, kWriter,
       kFileGroup, "", "", false, "-- -- -- -- --"},
      {"the file's ACL, its group not the writer's", How::Written, kWriter, 0640, kWriter,
       kFileGroup, namedReader, "", false, "r- -- -- -- --"},
      {"the file's ACL, kept whole", How::Written, 0, 0640, kOwner, kFileGroup, namedReader,
       namedWriter, true, "r- r- -- -- --"},
      {"setuid and setgid given back once written", How::Written, 0, 06750, kOwner, kFileGroup, "",
       namedReader, false, "-- r- -- -- --"},
      {"a link to a file readable by all", How::ThroughALink, 0, 0644, kOwner, kFileGroup, "",
       namedWriter, false, "r- r- r- r- r-"},
      {"the stamp's copy of config.json", How::StampCopy, 0, 0640, kOwner, kFileGroup, "",
       namedReader, false, "-- -- -- -- --"},
      {"no file before, the folder's default ACL names a reader", How::Written, 0, std::nullopt, 0,
       0, "", namedReader, false, "r- -- -- -- --"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(0, chown(dir.path().c_str(), 0, c.setgidFolder ? kFolderGroup : 0));
    ASSERT_EQ(0, chmod(dir.path().c_str(), c.setgidFolder ? 02777 : 0777));
    writeFile(dir / "source", "token");
    ASSERT_EQ(0, chmod((dir / "source").c_str(), 0644));
    const fs::path target = dir / (c.how == How::StampCopy ? "config.json" : "state.json");
    const fs::path old = c.how == How::ThroughALink ? dir / "elsewhere" / "state.json" : target;
    if (c.mode) {
      writeFile(old, "old");
      ASSERT_EQ(0, chown(old.c_str(), c.owner, c.group));
      ASSERT_EQ(0, chmod(old.c_str(), *c.mode));
      if (!c.fileAcl.empty() && setxattr(old.c_str(), "system.posix_acl_access", c.fileAcl.data(),
                                         c.fileAcl.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
        FAIL() << "setting the ACL: " << std::strerror(errno);
      }
    }
    if (c.how == How::ThroughALink) fs::create_symlink(old, target);
    // Set last, so that no file above takes it.
    if (!c.folderAcl.empty() && setxattr(dir.path().c_str(), "system.posix_acl_default",
                                         c.folderAcl.data(), c.folderAcl.size(), 0) != 0) {
      if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
      FAIL() << "setting the default ACL: " << std::strerror(errno);
    }
    const std::string before = c.mode ? accessFor(accounts, old) : "";
    const fs::path written = c.how == How::StampCopy ? dir / "config.json~" : target;
    const std::function<void()> write = [&] {
      switch (c.how) {
        case How::Written:
        case How::ThroughALink:
          writeFileAtomically(target, "token");
          break;
        case How::Copied:
          copyFileAtomically(dir / "source", target);
          break;
        case How::StampCopy:
          LockedCopy(written).write("token", readDocument(target).access);
          break;
      }
    };
    const gid_t writerGroup = c.writer == 0 ? 0 : kWriterGroup;

    bool wrote = false;
    const std::vector<StageAccess> seen = watchWrite(c.writer, writerGroup, write, accounts, wrote);

    ASSERT_TRUE(wrote) << c.what;
    EXPECT_EQ("token", readFile(written)) << c.what;
    const std::string after = accessFor(accounts, written);
    EXPECT_EQ(c.want, after) << c.what;
    if (c.mode) {
      EXPECT_TRUE(givesNoMore(after, before))
          << c.what << ": the file written gives " << after << ", the old one gave " << before;
    }
    ASSERT_FALSE(seen.empty()) << c.what;
    EXPECT_EQ(TemporaryFileStage::Created, seen.front().stage) << c.what;
    EXPECT_EQ(TemporaryFileStage::Written, seen.back().stage) << c.what;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(seen[i - 1].stage, seen[i].stage) << c.what;
      }
      EXPECT_TRUE(givesNoMore(seen[i].access, after))
          << c.what << ": " << stageName(seen[i].stage) << ", the temporary gave " << seen[i].access
          << ", the file written gives " << after;
    }
  }
}

TEST(WriteFileAtomically, ANewFileWithoutAModeGetsWhatACreatedFileGets) {
  const std::string namingAUser =
      aclValue({{kUserObj, 7}, {kUser, 6, 4343}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});
  for (const std::string& folderAcl : {std::string(), namingAUser}) {
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
      TempDir dir;
      if (!folderAcl.empty() && setxattr(dir.path().c_str(), "system.posix_acl_default",
                                         folderAcl.data(), folderAcl.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
        FAIL() << "setting the ACL: " << std::strerror(errno);
      }
      const mode_t saved = umask(mask);
      const fs::path created = dir / "created";
      const int fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      writeFileAtomically(dir / "written", "new");
      umask(saved);
      ASSERT_GE(fd, 0);
      close(fd);
      EXPECT_EQ(modeOf(created), modeOf(dir / "written"))
          << std::oct << mask << ", " << !folderAcl.empty();
      EXPECT_EQ(accessAclOf(created), accessAclOf(dir / "written")) << std::oct << mask;
    }
  }
}

TEST(WriteFileAtomically, TwoWritersAtOnceEachPublishAWholeDocument) {
  TempDir dir;
  const fs::path target = dir / "snapshot_state.json";
  // Documents of several write calls each, so that a shared temporary file would mix them.
  const std::string first(2 * 1024 * 1024, 'a');
  const std::string second(2 * 1024 * 1024 + 7, 'b');
  writeFileAtomically(target, first);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& document) {
    for (int i = 0; i < 60; ++i) {
      try {
        writeFileAtomically(target, document);
      } catch (const FileWriteError&) {
        ++failures;
      }
    }
  };
  int reads = 0;
  int mixed = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = readFile(target);
      ++reads;
      if (seen != first && seen != second) ++mixed;
    }
  });
  std::thread a(writer, std::cref(first));
  std::thread b(writer, std::cref(second));
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mixed) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(std::vector<std::string>{"snapshot_state.json"}, listFolder(dir.path()));
}

// Lowers the largest file size the process may write, so that writes fail with EFBIG; restores
// the limit and the signal that such a write raises on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(WriteFileAtomically, AFailedStepRemovesTheTemporaryAndKeepsTheTarget) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> prepare;
    std::function<void(const TempDir&)> write;
    Step step;
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {"a folder in place of the target",
       [](const TempDir& d) { writeFile(d / "target/inside", "kept"); },
       [](const TempDir& d) { writeFileAtomically(d / "target", "new"); }, Step::Create,
       "Erro gravando "},
      {"a folder in place of the copy's target",
       [](const TempDir& d) {
         writeFile(d / "target/inside", "kept");
         writeFile(d / "source", "new");
       },
       [](const TempDir& d) {
         copyFileAtomically(d / "source", d / "target", Durability::SurvivesPowerCut);
       },
       Step::Create, "Erro gravando "},
      // Neither a pipe read nor one written ever holds the write.
      {"a pipe in place of the target",
       [](const TempDir& d) { ASSERT_EQ(0, mkfifo((d / "target").c_str(), 0600)); },
       [](const TempDir& d) { writeFileAtomically(d / "target", "new"); }, Step::Create,
       "Erro gravando "},
      {"a pipe as the copy's source",
       [](const TempDir& d) { ASSERT_EQ(0, mkfifo((d / "source").c_str(), 0600)); },
       [](const TempDir& d) { copyFileAtomically(d / "source", d / "target"); }, Step::Read,
       "Erro lendo "},
      {"the folder is missing", [](const TempDir&) {},
       [](const TempDir& d) { writeFileAtomically(d / "missing/target", "new"); }, Step::Create,
       "Erro criando arquivo temporario "},
      {"the copy's source is missing", [](const TempDir&) {},
       [](const TempDir& d) { copyFileAtomically(d / "source", d / "target"); }, Step::Read,
       "Erro lendo "},
      {"the write fails half way", [](const TempDir& d) { writeFile(d / "target", "old"); },
       [](const TempDir& d) {
         const FileSizeLimit limit(4096);
         writeFileAtomically(d / "target", std::string(65536, 'n'));
       },
       Step::Write, "Erro gravando "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir);
    const std::vector<std::string> before = listFolder(dir.path());
    try {
      c.write(dir);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FileWriteError& e) {
      EXPECT_EQ(c.step, e.step) << c.what << ": " << e.what();
      EXPECT_EQ(0u, std::string(e.what()).find(c.messageStart)) << e.what();
      EXPECT_TRUE(e.reason) << c.what;
      EXPECT_FALSE(!e.temporary.empty() && fs::exists(e.temporary)) << c.what;
    }
    EXPECT_EQ(before, listFolder(dir.path())) << c.what;
    if (fs::is_regular_file(dir / "target")) {
      EXPECT_EQ("old", readFile(dir / "target")) << c.what;
    }
    if (fs::is_directory(dir / "target")) {
      EXPECT_EQ("kept", readFile(dir / "target/inside")) << c.what;
    }
    if (fs::exists(fs::symlink_status(dir / "target")) && !fs::is_directory(dir / "target")) {
      EXPECT_TRUE(fs::is_fifo(dir / "target") || fs::is_regular_file(dir / "target")) << c.what;
    }
  }
}

// The names in `dir` that carry the temporary-file mark.
std::vector<std::string> temporariesIn(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : listFolder(dir)) {
    if (name.find(".sorvo-tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The temporaries in `dir` once they are `count` and each is held locked by its write.
bool lockedTemporariesAre(const fs::path& dir, std::size_t count) {
  const std::vector<std::string> found = temporariesIn(dir);
  return found.size() == count &&
         std::all_of(found.begin(), found.end(),
                     [&](const std::string& name) { return heldLocked(dir / name); });
}

// Waits up to ten seconds for `done` to hold.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WriteFileAtomically, NamesItsTemporaryWithTheMarkAndHoldsItLocked) {
  // The copy is looked at once its temporary is prepared, inside the write.
  TempDir dir;
  writeFile(dir / "source", "part more");
  std::vector<std::string> temporaries;
  bool locked = false;
  {
    const ScopedOverride probe(temporaryFileProbe,
                               [&](const fs::path& temporary, TemporaryFileStage stage) {
                                 if (stage != TemporaryFileStage::Prepared) return;
                                 temporaries = temporariesIn(dir.path());
                                 locked = heldLocked(temporary);
                               });
    copyFileAtomically(dir / "source", dir / "SorvoPlayer.exe");
  }
  ASSERT_EQ(1u, temporaries.size());
  const std::string& name = temporaries[0];
  EXPECT_EQ(0u, name.find("SorvoPlayer.exe.sorvo-tmp-")) << name;
  EXPECT_EQ(std::string("SorvoPlayer.exe.sorvo-tmp-").size() + 6, name.size()) << name;
  EXPECT_TRUE(locked) << "the temporary is not locked";
  EXPECT_EQ("part more", readFile(dir / "SorvoPlayer.exe"));
  EXPECT_EQ((std::vector<std::string>{"SorvoPlayer.exe", "source"}), listFolder(dir.path()));
}

TEST(RemoveAbandonedTemporaries, TakesOnlyUnlockedTemporariesOfWrites) {
  TempDir dir;
  TempDir elsewhere;
  writeFile(elsewhere / "target", "linked");
  // Left by ended writes: no process holds them.
  const std::vector<std::string> abandoned = {
      "SorvoPlayerFileManager.sorvo-tmp-BzCtxc",
      "config.json.sorvo-tmp-0aZ9yQ",
      "snapshot_state.json.sorvo-tmp-abcdef",
  };
  for (const std::string& name : abandoned) writeFile(dir / name, "partial");
  // Never taken: files of other names, other kinds of entries, and temporaries in use.
  const std::vector<std::string> others = {
      "config.json",
      "config.json~",
      "notes.txt.Q3zK9p",        // a unique name without the mark
      "a.sorvo-tmp-ABCDE",       // five characters
      "a.sorvo-tmp-ABCDEFG",     // seven characters
      "a.sorvo-tmp-ABC-EF",      // not letters or digits
      ".sorvo-tmp-ABCDEF",       // no file name before the mark
      "a.sorvo-tmp-ABCDEF.bak",  // the mark inside the name
  };
  for (const std::string& name : others) writeFile(dir / name, "user file");
  fs::create_directory(dir / "folder.sorvo-tmp-ABCDEF");
  fs::create_symlink(elsewhere / "target", dir / "link.sorvo-tmp-ABCDEF");
  writeFile(dir / "other-process.sorvo-tmp-ABCDEF", "in use");
  const LockHolder otherProcess(dir / "other-process.sorvo-tmp-ABCDEF");
  ASSERT_TRUE(otherProcess.holds());
  writeFile(dir / "this-process.sorvo-tmp-ABCDEF", "in use");
  // A lock belongs to an open file: the clean-up's own opening conflicts with this one.
  const int held = open((dir / "this-process.sorvo-tmp-ABCDEF").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));

  const std::vector<LeftoverRemoval> removals = removeAbandonedTemporaries(dir.path());
  close(held);

  std::vector<std::string> removed;
  for (const LeftoverRemoval& r : removals) {
    EXPECT_FALSE(r.error) << r.path << ": " << r.error.message();
    EXPECT_EQ(dir.path(), r.path.parent_path());
    removed.push_back(r.path.filename().string());
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(abandoned, removed);
  std::vector<std::string> left = others;
  left.insert(left.end(), {"folder.sorvo-tmp-ABCDEF", "link.sorvo-tmp-ABCDEF",
                           "other-process.sorvo-tmp-ABCDEF", "this-process.sorvo-tmp-ABCDEF"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, listFolder(dir.path()));
  EXPECT_EQ("linked", readFile(elsewhere / "target"));
  EXPECT_TRUE(removeAbandonedTemporaries(dir / "missing").empty());
}

TEST(RemoveAbandonedTemporaries, TakesTheTemporaryOfAKilledWriterAndSparesALiveOne) {
  TempDir dir;
  writeFile(dir / "source", "live too.");
  // A writer in another process, killed inside its write (it stops once its temporary is
  // prepared).
  const fs::path killedTarget = dir / "SorvoPlayerFileManager";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    temporaryFileProbe = [](const fs::path&, TemporaryFileStage stage) {
      if (stage == TemporaryFileStage::Prepared) pause();
    };
    try {
      copyFileAtomically(dir / "source", killedTarget, Durability::SurvivesPowerCut);
    } catch (const FileWriteError&) {
    }
    _exit(0);
  }
  ASSERT_TRUE(waitFor([&] { return lockedTemporariesAre(dir.path(), 1); }));
  kill(writer, SIGKILL);
  ASSERT_EQ(writer, waitpid(writer, nullptr, 0));
  const std::vector<std::string> killedLeft = temporariesIn(dir.path());
  ASSERT_EQ(1u, killedLeft.size());

  // A writer of this process, still in its write: it waits once its temporary is prepared (and
  // so locked) until the clean-up is done.
  std::atomic<bool> prepared{false};
  std::atomic<bool> cleaned{false};
  const ScopedOverride probe(temporaryFileProbe, [&](const fs::path&, TemporaryFileStage stage) {
    if (stage != TemporaryFileStage::Prepared) return;
    prepared = true;
    while (!cleaned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread live([&] { copyFileAtomically(dir / "source", dir / "updateq9"); });
  ASSERT_TRUE(waitFor([&] { return prepared.load(); }));

  const std::vector<LeftoverRemoval> removals = removeAbandonedTemporaries(dir.path());
  cleaned = true;
  live.join();
  ASSERT_EQ(1u, removals.size());
  EXPECT_EQ(dir / killedLeft[0], removals[0].path);
  EXPECT_FALSE(removals[0].error);
  EXPECT_EQ("live too.", readFile(dir / "updateq9"));
  EXPECT_EQ((std::vector<std::string>{"source", "updateq9"}), listFolder(dir.path()));
}

TEST(RemoveAbandonedTemporaries, ACleanUpBesideWritesNeverBreaksOne) {
  // The clean-up may find a temporary between its creation and its lock; the write must then
  // go on under another name, never fail or publish a part.
  TempDir dir;
  const std::string document(64 * 1024, 'd');
  std::atomic<bool> done{false};
  int failures = 0;
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      try {
        writeFileAtomically(dir / "snapshot_state.json", document);
        if (readFile(dir / "snapshot_state.json") != document) ++failures;
      } catch (const FileWriteError&) {
        ++failures;
      }
    }
    done = true;
  });
  int sweeps = 0;
  while (!done) {
    for (const LeftoverRemoval& r : removeAbandonedTemporaries(dir.path())) {
      EXPECT_FALSE(r.error) << r.error.message();
    }
    ++sweeps;
  }
  writer.join();
  EXPECT_EQ(0, failures) << "in " << sweeps << " sweeps";
  EXPECT_EQ(std::vector<std::string>{"snapshot_state.json"}, listFolder(dir.path()));
}

TEST(LockedCopy, IsHeldUntilRemovedAndTakenByACleanUpOnlyOnceItsWriterHasGone) {
  TempDir dir;
  const fs::path backup = dir / "config.json~";
  const auto yes = [] { return true; };
  const auto no = [] { return false; };
  const FileAccess groupReadable{fs::perms(0640), static_cast<unsigned>(getegid()), ""};
  writeFile(backup, "a longer document left by an ended stamp");
  std::error_code error;
  {
    LockedCopy copy(backup);
    EXPECT_EQ("a longer document left by an ended stamp", readFile(backup));
    copy.write("{\"token\": \"abc\"}", groupReadable);
    EXPECT_EQ("{\"token\": \"abc\"}", readFile(backup));
    EXPECT_EQ(0640u, modeOf(backup));
    EXPECT_FALSE(removeIfAbandoned(backup, yes, error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(fs::exists(backup));
    copy.remove();
    EXPECT_FALSE(fs::exists(backup));
    copy.remove();  // gone already: no error
  }
  {
    LockedCopy copy(backup);
    copy.write("kept", std::nullopt);
  }
  // Its writer has gone; the clean-up removes it only where asked to.
  EXPECT_FALSE(removeIfAbandoned(backup, no, error));
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(removeIfAbandoned(backup, yes, error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(removeIfAbandoned(backup, yes, error));
  EXPECT_FALSE(error);

  fs::create_directories(backup / "inside");  // what a folder holds is not ours to remove
  EXPECT_THROW(LockedCopy{backup}, FileWriteError);
  EXPECT_FALSE(removeIfAbandoned(backup, yes, error));
  EXPECT_TRUE(fs::is_directory(backup / "inside"));
}

// The copy's name is the programs' own: a pipe, a link or an empty folder there is replaced by a
// new copy at once, never waited on, and nothing a link names is read or written.
TEST(LockedCopy, AnOddEntryAtItsNameIsReplacedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0600));
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"link to a pipe", [&](const fs::path& p) { fs::create_symlink(dir / "pipe", p); }},
      {"link to nothing", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere", p); }},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& [what, make] : cases) {
    const fs::path backup = dir / "config.json~";
    make(backup);
    {
      LockedCopy copy(backup);
      copy.write("{}", std::nullopt);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup))) << what;
      EXPECT_EQ("{}", readFile(backup)) << what;
      copy.remove();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup))) << what;
  }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(LockedCopy, ACopyNeverWrittenIsRemovedOnlyWhereItWasMadeForIt) {
  TempDir dir;
  const fs::path backup = dir / "config.json~";
  { const LockedCopy copy(backup); }  // the document could not be read
  EXPECT_TRUE(listFolder(dir.path()).empty());
  writeFile(backup, "the old document, left by a failed stamp");
  { const LockedCopy copy(backup); }
  EXPECT_EQ("the old document, left by a failed stamp", readFile(backup));
}

TEST(LockedCopy, IsNoMoreOpenThanTheDocumentItCopies) {
  const unsigned ownGroup = static_cast<unsigned>(getegid());
  // Others read; so do the user 4242 and the file's group, through the mask.
  const std::string othersRead =
      aclValue({{kUserObj, 6}, {kUser, 6, 4242}, {kGroupObj, 6}, {kMask, 6}, {kOther, 4}});
  // Others read, but not the user 4242.
  const std::string aUserShutOut =
      aclValue({{kUserObj, 6}, {kUser, 0, 4242}, {kGroupObj, 4}, {kMask, 4}, {kOther, 4}});
  // Others read, but not the file's group.
  const std::string theGroupShutOut =
      aclValue({{kUserObj, 6}, {kUser, 4, 4242}, {kGroupObj, 0}, {kMask, 4}, {kOther, 4}});
  struct Case {
    std::string what;
    std::optional<FileAccess> original;
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"private", FileAccess{fs::perms(0600), ownGroup, ""}, 0600},
      {"readable by all", FileAccess{fs::perms(0644), ownGroup, ""}, 0644},
      {"setuid, setgid and sticky", FileAccess{fs::perms(07750), ownGroup, ""}, 0750},
      {"another group", FileAccess{fs::perms(0640), ownGroup + 1, ""}, 0600},
      {"another group, readable by all", FileAccess{fs::perms(0644), ownGroup + 1, ""}, 0644},
      {"another group shut out by bits narrower than the others'",
       FileAccess{fs::perms(0604), ownGroup + 1, ""}, 0600},
      {"an ACL naming others", FileAccess{fs::perms(0664), ownGroup, othersRead}, 0644},
      {"an ACL shutting a user out", FileAccess{fs::perms(0644), ownGroup, aUserShutOut}, 0600},
      {"an ACL shutting the group out", FileAccess{fs::perms(0644), ownGroup, theGroupShutOut},
       0600},
      {"unknown", std::nullopt, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path backup = dir / "config.json~";
    // A copy left by a failed stamp, open to all, also through an ACL.
    writeFile(backup, "left");
    ASSERT_EQ(0, chmod(backup.c_str(), 0666));
    const std::string everybody =
        aclValue({{kUserObj, 6}, {kUser, 6, 4242}, {kGroupObj, 6}, {kMask, 6}, {kOther, 6}});
    const bool acls = setxattr(backup.c_str(), "system.posix_acl_access", everybody.data(),
                               everybody.size(), 0) == 0;
    LockedCopy copy(backup);
    copy.write("{\"token\": \"abc\"}", c.original);
    EXPECT_EQ(c.want, modeOf(backup)) << std::oct << c.what;
    if (acls) {
      EXPECT_EQ("", accessAclOf(backup)) << c.what;
    }
    EXPECT_EQ("{\"token\": \"abc\"}", readFile(backup)) << c.what;
  }
}

TEST(LockedCopy, WhoHadTheOldCopyOpenReadsNoneOfTheNewDocument) {
  TempDir dir;
  const fs::path backup = dir / "config.json~";
  writeFile(backup, "left by a failed stamp");
  // Opened by another account while the old copy was open to it.
  const int earlier = open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  {
    LockedCopy copy(backup);
    copy.write("{\"token\": \"abc\"}", std::nullopt);
    EXPECT_EQ("{\"token\": \"abc\"}", readFile(backup));
    EXPECT_EQ(0600u, modeOf(backup));
    EXPECT_TRUE(heldLocked(backup));
    EXPECT_EQ(std::vector<std::string>{"config.json~"}, listFolder(dir.path()));
  }
  char seen[64] = {};
  const ssize_t got = pread(earlier, seen, sizeof seen, 0);
  close(earlier);
  EXPECT_EQ("left by a failed stamp", std::string(seen, got > 0 ? got : 0));
}

TEST(ReadDocument, ReadsTheWholeFileAndTheAccessOfTheFileRead) {
  TempDir dir;
  const std::string big(3 * 524288 + 11, 'b');  // more than one chunk
  writeFile(dir / "elsewhere" / "config.json", big);
  ASSERT_EQ(0, chmod((dir / "elsewhere" / "config.json").c_str(), 04640));
  fs::create_symlink(dir / "elsewhere" / "config.json", dir / "config.json");
  const ReadDocument document = readDocument(dir / "config.json");
  EXPECT_TRUE(big == document.bytes);
  ASSERT_TRUE(document.access.has_value());
  EXPECT_EQ(fs::perms(04640), document.access->mode);
  EXPECT_EQ(static_cast<unsigned>(getegid()), document.access->group);
  EXPECT_EQ("", document.access->acl);
  try {
    readDocument(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(Step::Read, e.step);
    EXPECT_EQ("Erro lendo " + (dir / "missing").string() + ": No such file or directory",
              std::string(e.what()));
  }
}

}  // namespace
