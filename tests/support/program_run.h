// Test helpers of the whole-program tests: a program run to its end in a folder, with the log it
// leaves there, and the sanitizer reports in a program's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

struct ProgramRun {
  RunResult result;
  std::string log;                             // the log file the run left, read once it ended
  std::chrono::steady_clock::duration took{};  // from the start of the program to its end
};

// Whether a run must leave its log file.
enum class LogFile { Required, Optional };

// Runs `program` with `args` to its end in the folder `options.cwd`, then reads the log file
// `logName` from that folder. A Required log the run did not leave throws std::runtime_error; an
// Optional one reads as empty.
ProgramRun runWithLog(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options, const std::string& logName,
                      LogFile logFile = LogFile::Required);

// `output` when it holds a report of AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer
// or ThreadSanitizer; empty when it holds none.
std::string sanitizerReport(const std::string& output);
