/*
 * Runs a program with its arguments through runProgram, times it with a steady clock and reads its
 * log from the working folder afterwards. sanitizerReport returns the whole output once it finds
 * any known report marker.
 */
#include "tests/support/program_run.h"

#include "tests/support/temp_dir.h"

ProgramRun runWithLog(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options, const std::string& logName, LogFile logFile) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun run;
  const auto start = std::chrono::steady_clock::now();
  run.result = runProgram(argv, options);
  run.took = std::chrono::steady_clock::now() - start;
  const std::filesystem::path log = options.cwd / logName;
  // A Required log is read even when missing, so its absence fails in readFile; an Optional one is
  // read only when present.
  if (logFile == LogFile::Required || std::filesystem::exists(log)) run.log = readFile(log);
  return run;
}

std::string sanitizerReport(const std::string& output) {
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    if (output.find(report) != std::string::npos) return output;
  }
  return {};
}
