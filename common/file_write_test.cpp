#include "common/file_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
              namesIn(dir.path()))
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
    EXPECT_EQ((std::vector<std::string>{"copied", "source", "written"}), namesIn(dir.path()))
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
  EXPECT_EQ(std::vector<std::string>{"snapshot_state.json"}, namesIn(dir.path()));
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
       [](const TempDir& d) { writeFileAtomically(d / "target", "new"); }, Step::Rename,
       "Erro renomeando "},
      {"a folder in place of the copy's target",
       [](const TempDir& d) {
         writeFile(d / "target/inside", "kept");
         writeFile(d / "source", "new");
       },
       [](const TempDir& d) {
         copyFileAtomically(d / "source", d / "target", Durability::SurvivesPowerCut);
       },
       Step::Rename, "Erro renomeando "},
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
    const std::vector<std::string> before = namesIn(dir.path());
    try {
      c.write(dir);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FileWriteError& e) {
      EXPECT_EQ(c.step, e.step) << c.what << ": " << e.what();
      EXPECT_EQ(0u, std::string(e.what()).find(c.messageStart)) << e.what();
      EXPECT_TRUE(e.reason) << c.what;
      EXPECT_FALSE(!e.temporary.empty() && fs::exists(e.temporary)) << c.what;
    }
    EXPECT_EQ(before, namesIn(dir.path())) << c.what;
    if (fs::is_regular_file(dir / "target")) {
      EXPECT_EQ("old", readFile(dir / "target")) << c.what;
    }
    if (fs::is_directory(dir / "target")) {
      EXPECT_EQ("kept", readFile(dir / "target/inside")) << c.what;
    }
  }
}

}  // namespace
