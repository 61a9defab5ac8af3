/*
 * Runs programs as forked children of the test. spawn rewires the child's descriptors and applies
 * the RunOptions in a fixed order before execv. runProgram gathers output in a scratch file and
 * polls until a deadline. ChildProcess keeps the pid and, once reaped, the status, so running,
 * wait and the destructor never reap twice. outputOfChild runs a function, not a program, in a
 * child and reads its result through a pipe.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace {

// Normal exit gives its code and a signal gives 128 plus its number: SIGKILL (9) gives 137.
// Anything else gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends a child that could not be made ready for its program, saying why on standard error.
[[noreturn]] void failBeforeStart(const std::string& why) {
  const std::string line = why + "\n";
  if (write(2, line.data(), line.size()) < 0) _exit(125);
  _exit(125);
}

// Forks and execs `argv`; the child's stdout and stderr go to `outputFd` when it is >= 0.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int outputFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Changes only the argument 0 the program sees; execv still runs the path in argv[0].
  if (options.programName) args[0] = const_cast<char*>(options.programName->c_str());

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    if (outputFd >= 0) {
      dup2(outputFd, 1);
      dup2(outputFd, 2);
    }
    // The read end closes before the write end becomes stdout, so every stdout write meets a pipe
    // without a reader. stderr keeps the output file set just above.
    if (options.outputReaderGone) {
      int ends[2];
      if (pipe(ends) != 0) _exit(126);
      close(ends[0]);
      dup2(ends[1], 1);
      close(ends[1]);
      signal(SIGPIPE, SIG_DFL);
    }
    // stdin comes from /dev/null, so a program reading input sees end of file at once.
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    for (const int fd : options.closedDescriptors) close(fd);
    // Mounts come before dropping to `user`, since mounting needs root's rights. The first
    // failure's text is kept and later binds are skipped.
    if (!options.bindMounts.empty()) {
      std::string why = enterOwnMountNamespace();
      for (const auto& [source, target] : options.bindMounts) {
        if (why.empty()) why = bindMount(source, target);
      }
      if (!why.empty()) failBeforeStart(why);
    }
    // Groups and gid go before the uid: once the uid is no longer root, setgroups and setresgid
    // would be refused.
    if (options.user && (setgroups(0, nullptr) != 0 ||
                         setresgid(*options.user, *options.user, *options.user) != 0 ||
                         setresuid(*options.user, *options.user, *options.user) != 0)) {
      failBeforeStart("cannot become user " + std::to_string(*options.user));
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0].c_str(), args.data());
    // 127 means execv returned, so the program could not be run; 125 and 126 mark setup failures
    // before it.
    _exit(127);
  }
  return pid;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  TempDir scratch;
  const auto outputPath = scratch / "output";
  // stdout and stderr share this one open file, so their writes keep the order they were made in.
  const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create output file");
  const pid_t pid = spawn(argv, options, fd);
  close(fd);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    // Past the deadline the child is killed and reaped, so exitCode becomes 137 with timedOut set.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exitCode = decodeStatus(status);
  result.output = readFile(outputPath);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options,
                           const std::filesystem::path& outputFile) {
  int fd = -1;
  if (!outputFile.empty()) {
    fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + outputFile.string());
  } else {
    // If /dev/null cannot be opened, fd stays -1 and the child keeps this process's descriptors.
    fd = open("/dev/null", O_WRONLY);
  }
  pid_ = spawn(argv, options, fd);
  if (fd >= 0) close(fd);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// A WNOHANG poll that finds the end reaps the child and stores its status, so a later wait returns
// it without waiting again.
bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    status_ = decodeStatus(status);
    return false;
  }
  return true;
}

void ChildProcess::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  if (reaped_) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = decodeStatus(status);
  return status_;
}

std::filesystem::path builtProgram(const std::string& name) {
  return std::filesystem::path(BINARY_DIR) / "bin" / name;
}

std::string outputOfChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::cout.flush();  // buffered output would be written twice, by the child too
  // Flushes every C stdio stream for the same reason.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      _exit(3);  // the parent reports an abnormal end
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      // A failed write ends the child with 4, which the parent turns into an exception.
      if (n <= 0) _exit(4);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // The parent must close its write end, or read would never see end of file.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit codes 3 and 4 and any signal all become this one exception; the child's message, if any,
  // is on standard error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child ended abnormally");
  }
  return out;
}
