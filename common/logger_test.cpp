#include "common/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace {

// Captures standard output and closes the log files (and restores the form) afterwards.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mlogf.close();
    mlogf.clear();
    tmplog.close();
    tmplog.clear();
    logForm = LogForm::FileManager;
  }
  LogCapture log_;
  TempDir dir_;
};

const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - (.*))");

TEST(FormatLogStamp, IsNineteenCharactersOfLocalTime) {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 4;
  when.tm_mday = 6;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  when.tm_isdst = -1;
  EXPECT_EQ("2024-05-06 07:08:09", formatLogStamp(std::mktime(&when)));
}

TEST(EscapeControlCharacters, WritesControlCharactersAsEscapesAndTheRestAsItIs) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://h/a b?x=\"1\"&y=C:\\z", "http://h/a b?x=\"1\"&y=C:\\z"},  // no control character
      {" 2.72-\xc3\xa9\x7f~", " 2.72-\xc3\xa9\x7f~"},                    // non-ASCII, DEL
      {"", ""},
      {"2.72\n2026-12-14 10:00:00 - forged", R"(2.72\n2026-12-14 10:00:00 - forged)"},
      {"\t2.72\r\n", R"(\t2.72\r\n)"},
      {"a\x01\x1b\x1f", R"(a\u0001\u001B\u001F)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, escapeControlCharacters(c.in)) << c.in;
}

TEST_F(LogTest, WritesTheSameLineToStdoutAndBothFiles) {
  initlog(dir_ / "SorvoPlayerFileManager.exe");
  logm("Download completo sem erros de download");
  logm("");
  logm("two\nlines");

  const std::string out = log_.text();
  EXPECT_EQ(out, readFile(dir_ / "SorvoPlayerFileManager.log"));
  EXPECT_EQ(out, readFile(dir_ / "SorvoPlayerFileManager.tmp"));

  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  std::getline(lines, line);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ("Download completo sem erros de download", m[1].str());
  std::getline(lines, line);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ("", m[1].str());
  std::getline(lines, line);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ("two", m[1].str());
  std::getline(lines, line);
  EXPECT_EQ("lines", line);  // the message's own line break is kept, unstamped
}

TEST_F(LogTest, SecondStartAppendsToTheLogAndEmptiesTheRunLog) {
  initlog(dir_ / "prog.exe");
  logm("first run");
  mlogf.close();
  tmplog.close();
  initlog(dir_ / "prog.exe");
  logm("second run");

  const std::string persistent = readFile(dir_ / "prog.log");
  const std::string run = readFile(dir_ / "prog.tmp");
  EXPECT_NE(std::string::npos, persistent.find("first run"));
  EXPECT_LT(persistent.find("first run"), persistent.find("second run"));
  EXPECT_EQ(std::string::npos, run.find("first run"));
  EXPECT_NE(std::string::npos, run.find("second run"));
}

TEST_F(LogTest, ReplacesOnlyTheLastExtension) {
  struct Case {
    std::string name, log, tmp;
  };
  const Case cases[] = {{"a.b.exe", "a.b.log", "a.b.tmp"}, {"noext", "noext.log", "noext.tmp"}};
  for (const auto& c : cases) {
    initlog(dir_ / c.name);
    logm("x");
    mlogf.close();
    tmplog.close();
    EXPECT_TRUE(std::filesystem::exists(dir_ / c.log)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir_ / c.tmp)) << c.name;
  }
}

// A log whose name holds a folder, a pipe or a link is never opened, waited on or followed: the run
// says so once, after its first line, and logs to the other files.
TEST_F(LogTest, AnOddEntryAtALogsNameIsNeverOpenedAndIsLoggedOnce) {
  namespace fs = std::filesystem;
  TempDir elsewhere;
  ASSERT_EQ(0, mkfifo((elsewhere / "pipe").c_str(), 0600));
  writeFile(elsewhere / "file", "kept");
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"link to a pipe", [&](const fs::path& p) { fs::create_symlink(elsewhere / "pipe", p); }},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(elsewhere / "file", p); }},
  };
  for (const std::string odd : {"prog.tmp", "prog.log"}) {
    const std::string other = odd == "prog.tmp" ? "prog.log" : "prog.tmp";
    for (const auto& [what, make] : kinds) {
      const std::string label = odd + " as " + what;
      TempDir dir;
      make(dir / odd);
      log_.clear();
      initlog(dir / "prog");
      logm("first");
      logm("second");
      mlogf.close();
      tmplog.close();
      const std::vector<std::string> want = {
          "first", "Erro abrindo log " + (dir / odd).string() + ": Not a regular file", "second"};
      EXPECT_EQ(want, log_.messages()) << label;
      EXPECT_EQ(log_.text(), readFile(dir / other)) << label;
    }
  }
  EXPECT_EQ("kept", readFile(elsewhere / "file"));
}

TEST_F(LogTest, UpdaterFormWritesOneLogInTheWorkingDirectory) {
  ScopedCwd cwd(dir_.path());
  logForm = LogForm::Updater;
  initlog("/somewhere/else/updateq9.exe");
  logm("Iniciando updateq9 versao 2.71.07");
  EXPECT_EQ(log_.text(), readFile(dir_ / "updateq9.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "updateq9.tmp"));
}

// A persistent log of logRollSize bytes or more, also one an earlier version let grow far past
// it, becomes "<name>.old.log" in place of the one there, before the run's first line, so that
// the new log holds the run's lines alone; a smaller one is appended to. When the rename is
// refused the run goes on appending to the full log and says so once, after its first line. The
// run log is never rolled. Both programs' forms, each in a folder of its own.
TEST_F(LogTest, RollsAFullPersistentLogOverBeforeTheRunsFirstLine) {
  const ScopedOverride rollSize(logRollSize, 100);
  // What lies under the older generation's name; HardLink: a second name of the log itself.
  enum class Old { None, File, Folder, HardLink };
  struct Case {
    std::string what;
    std::optional<std::size_t> logSize;  // none: no log yet
    Old old;
    bool rolls;
  };
  const Case cases[] = {
      {"no log yet", std::nullopt, Old::File, false},
      {"one byte under", 99, Old::File, false},
      {"at the size, older generation replaced", 100, Old::File, true},
      {"far over, left by an earlier version", 1000, Old::None, true},
      {"rename refused: older name is a folder", 100, Old::Folder, false},
      {"older name is a second name of the log", 100, Old::HardLink, true},
  };
  const std::string refused = std::make_error_code(std::errc::is_a_directory).message();
  for (const LogForm form : {LogForm::FileManager, LogForm::Updater}) {
    for (const Case& c : cases) {
      const std::string label =
          c.what + (form == LogForm::Updater ? " (updater)" : " (file manager)");
      TempDir dir;
      const ScopedCwd cwd(dir.path());
      const std::string before = c.logSize ? std::string(*c.logSize - 1, 'e') + "\n" : "";
      if (c.logSize) writeFile(dir / "prog.log", before);
      if (c.old == Old::File) writeFile(dir / "prog.old.log", "older\n");
      if (c.old == Old::Folder) writeFile(dir / "prog.old.log" / "kept", "kept");
      if (c.old == Old::HardLink) std::filesystem::create_hard_link("prog.log", "prog.old.log");
      log_.clear();

      logForm = form;
      initlog(dir / "prog.exe");
      logm("first");
      logm("second");
      mlogf.close();
      tmplog.close();

      const std::string out = log_.text();
      std::vector<std::string> want{"first", "second"};
      if (c.old == Old::Folder) {
        // The updater names its log relative to the working folder, the file manager by path.
        const std::string log = form == LogForm::Updater ? "prog.log" : (dir / "prog.log").string();
        const std::string old =
            form == LogForm::Updater ? "prog.old.log" : (dir / "prog.old.log").string();
        want.insert(want.begin() + 1, "Erro ao renomear " + log + " para " + old + ": " + refused);
      }
      EXPECT_EQ(want, log_.messages()) << label;
      if (c.rolls) {
        EXPECT_EQ(out, readFile(dir / "prog.log")) << label;
        EXPECT_EQ(before, readFile(dir / "prog.old.log")) << label;
      } else {
        EXPECT_EQ(before + out, readFile(dir / "prog.log")) << label;
        if (c.old == Old::File) {
          EXPECT_EQ("older\n", readFile(dir / "prog.old.log")) << label;
        } else if (c.old == Old::Folder) {
          EXPECT_EQ("kept", readFile(dir / "prog.old.log" / "kept")) << label;
        }
      }
      std::vector<std::string> files{"prog.log"};
      if (c.rolls || c.old != Old::None) files.push_back("prog.old.log");
      if (form == LogForm::FileManager) {
        EXPECT_EQ(out, readFile(dir / "prog.tmp")) << label;
        files.push_back("prog.tmp");
      }
      EXPECT_EQ(files, listFolder(dir.path())) << label;
    }
  }
}

// The text is logged before the throw, once, and the exception is a plain std::runtime_error
// with the same text.
TEST_F(LogTest, LogAndThrowLogsTheTextThenThrowsIt) {
  initlog(dir_ / "prog");
  for (const std::string message : {"Erro abrindo config.json", "", "two\nlines"}) {
    log_.clear();
    try {
      logAndThrow(message);
      ADD_FAILURE() << "no throw: " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(typeid(std::runtime_error), typeid(e)) << message;
      EXPECT_EQ(message, e.what());
      const std::string out = log_.text();
      ASSERT_EQ(22 + message.size() + 1, out.size()) << out;  // one line, written once
      EXPECT_TRUE(std::regex_match(out.substr(0, 19), kStamp)) << out;
      EXPECT_EQ(" - " + message + "\n", out.substr(19));
      EXPECT_TRUE(readFile(dir_ / "prog.log").ends_with(out)) << message;
    }
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  initlog(dir_ / "prog");
  const std::string a(4000, 'a');
  const std::string b(4000, 'b');
  std::thread first([&] {
    for (int i = 0; i < 200; ++i) logm(a);
  });
  std::thread second([&] {
    for (int i = 0; i < 200; ++i) logm(b);
  });
  first.join();
  second.join();

  const std::string out = log_.text();
  EXPECT_EQ(out, readFile(dir_ / "prog.log"));
  EXPECT_EQ(out, readFile(dir_ / "prog.tmp"));
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  std::smatch m;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, m, kLine));
    EXPECT_TRUE(m[1].str() == a || m[1].str() == b);
    ++count;
  }
  EXPECT_EQ(400, count);
}

}  // namespace
