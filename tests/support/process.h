// Test helpers: run a program to its end, or start one and stop it later, by its own id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
  int exitCode = -1;   // exit status, or 128 + signal when killed by a signal
  std::string output;  // standard output and standard error together
  bool timedOut = false;
};

struct RunOptions {
  std::filesystem::path cwd;  // working directory; the current one when empty
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  std::chrono::seconds timeout{120};                     // killed with SIGKILL past this
  std::optional<std::string> programName;  // argument 0 the program gets; argv[0] when unset
  // Standard output is a pipe whose reader has gone (standard error still reaches the output),
  // with SIGPIPE at its default action, as under a console reader that has exited.
  bool outputReaderGone = false;
  // Standard descriptors (of 0, 1 and 2) that are closed when the program starts, as a service
  // manager may start it; its output then holds only what reached the descriptors left open.
  std::vector<int> closedDescriptors;
  // Folders bound onto others (source, target) in a mount namespace of the program's own, made
  // before it starts: only the program sees them (see tests/support/mount_namespace.h).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bindMounts;
  // The user the program runs as, with the group of the same number and no further groups;
  // unset: ours. The working directory is entered as that user.
  std::optional<uid_t> user;
};

// Runs `body` in a forked child of this process and returns the text it returned there. The child
// ends with _exit, running no destructor: what the parent owns stays the parent's. Throws
// std::runtime_error when the child cannot be made or does not end normally.
std::string outputOfChild(const std::function<std::string()>& body);

// Runs `argv` (argv[0] is the program path) to its end and returns its status and output.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A started child process, killed with SIGKILL and reaped on destruction unless waited for.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options = {},
               const std::filesystem::path& outputFile = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();         // true while the process has not ended
  void kill(int signal);  // sends `signal`
  int wait();             // waits for the end; exit status or 128 + signal

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Path of a built program of this project, e.g. builtProgram("SorvoPlayerFileManager").
std::filesystem::path builtProgram(const std::string& name);
