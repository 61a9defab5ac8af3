/*
 * Runs a small shell script through runWithLog to check the working folder, output capture, log
 * reading and timing. sanitizerReport gets sample lines with and without a report marker.
 */
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A program that prints its arguments, logs them in "run.log" of its working folder unless told
// "no-log", waits 0.2 s and exits with 3.
class RunWithLog : public ::testing::Test {
 protected:
  // Each test writes the script into a fresh TempDir and makes it executable. The script writes
  // run.log by a relative path, so the log lands in whatever folder it runs in.
  RunWithLog() {
    writeFile(program_,
              "#!/bin/sh\necho \"out $1|$2\"\necho err >&2\n"
              "[ \"$1\" = no-log ] || echo \"logged $1\" > run.log\nsleep 0.2\nexit 3\n");
    fs::permissions(program_, fs::perms::owner_all);
    fs::create_directory(folder_);
    options_.cwd = folder_;
  }
  TempDir dir_;
  const fs::path program_ = dir_ / "program";
  const fs::path folder_ = dir_ / "folder";
  RunOptions options_;
};

TEST_F(RunWithLog, RunsInTheFolderAndReadsTheLogItLeft) {
  const ProgramRun run = runWithLog(program_, {"a", "b c"}, options_, "run.log");
  EXPECT_EQ(3, run.result.exitCode);
  EXPECT_FALSE(run.result.timedOut);
  // Shows stdout and stderr merged in write order, with "b c" kept as one argument; the 0.2 s
  // sleep bounds `took` from below.
  EXPECT_EQ("out a|b c\nerr\n", run.result.output);
  EXPECT_EQ("logged a\n", run.log);
  EXPECT_GE(run.took, std::chrono::milliseconds(200));
}

TEST_F(RunWithLog, AMissingLogFailsUnlessOptional) {
  // Given "no-log", the script leaves no run.log, so the Required default throws; the same run
  // succeeds as Optional with an empty log.
  EXPECT_THROW(runWithLog(program_, {"no-log"}, options_, "run.log"), std::runtime_error);
  const ProgramRun run = runWithLog(program_, {"no-log"}, options_, "run.log", LogFile::Optional);
  EXPECT_EQ(3, run.result.exitCode);
  EXPECT_EQ("", run.log);
}

TEST(SanitizerReport, GivesTheOutputOnlyWhenItHoldsAReport) {
  struct Case {
    std::string output;
    bool report;
  };
  const Case cases[] = {
      {"==1==ERROR: AddressSanitizer: heap-use-after-free", true},
      {"==1==ERROR: LeakSanitizer: detected memory leaks", true},
      {"a.cpp:3:5: runtime error: signed integer overflow", true},
      {"WARNING: ThreadSanitizer: data race (pid=1)", true},
      {"res: 10 , Download completo sem erros de download", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Each sample sits between other lines, so a marker must be found mid-output, and the whole
    // output comes back, not only the report line.
    const std::string output = "before\n" + c.output + "\nafter";
    EXPECT_EQ(c.report ? output : "", sanitizerReport(output)) << c.output;
  }
}

}  // namespace
