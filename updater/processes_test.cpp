/*
 * Tests closePlayerProgram against real copies of sleep renamed to unique names. By replacing
 * processListSource, it also tests listings that go stale before the stop. Each test checks which
 * children died and by which signal, how long the call took, and the exact log lines.
 * reopenPlayerProgram is tested with a shell script that stands in for the player.
 */
#include "updater/processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/updater_test_support.h"
#include "updater/updater_settings.h"

namespace fs = std::filesystem;

namespace {

// A name no other process on the machine carries: the tests of this file stop processes by name.
std::string probeName(const std::string& stem) { return "Q9" + stem + std::to_string(getpid()); }

// Starts a copy of sleep named `name` in `folder` and waits until the system lists it by that
// name (right after the fork it still carries our own).
std::unique_ptr<ChildProcess> startNamedSleeper(const fs::path& folder, const std::string& name) {
  // Copying the binary under the wanted name makes the system list the child by that name.
  fs::create_directories(folder);
  const fs::path exe = folder / name;
  fs::copy_file("/bin/sleep", exe);
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{exe.string(), "120"});
  // Polls every 5 ms for up to 10 s; the pid is compared as the unsigned number ProcessEntry
  // holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto processes = listProcesses();
    const bool listed = std::any_of(processes.begin(), processes.end(), [&](const auto& p) {
      return p.pid == static_cast<std::uint32_t>(child->pid()) && p.exeFile == name;
    });
    if (listed) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On timeout the caller still gets the child, along with the recorded failure.
  ADD_FAILURE() << name << " was not listed in time";
  return child;
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

TEST(ClosePlayerProgram, TerminatesEveryProcessOfTheNameWhereverItLies) {
  SavedUpdaterGlobals saved;
  // Short enough to keep the test fast, long enough that the elapsed time shows the wait took
  // place.
  processStopWaitMs = 300;
  TempDir dir;
  const std::string name = probeName("Stop");
  const std::string other = probeName("Keep");
  auto first = startNamedSleeper(dir / "a", name);
  auto second = startNamedSleeper(dir / "b", name);
  auto bystander = startNamedSleeper(dir / "c", other);
  // The wanted name in other letters and with ".exe", as the updater passes it.
  std::string wanted = name + ".EXE";
  // For the child Q9Stop<pid> this gives q9stop<pid>.exe, exercising both the letter-case rule and
  // the .exe rule.
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
  LogCapture log;

  const auto start = std::chrono::steady_clock::now();
  closePlayerProgram(wanted);
  const long long elapsed = millisecondsSince(start);

  // Both copies must have died by SIGKILL, expected as 128 plus the signal, while the bystander of
  // another name keeps running.
  EXPECT_EQ(128 + SIGKILL, first->wait());
  EXPECT_EQ(128 + SIGKILL, second->wait());
  EXPECT_TRUE(bystander->running());
  EXPECT_GE(elapsed, 300);

  const std::vector<std::string> lines = log.messages();
  // Ten lines: the search line, four lines for each of the two processes, and the closing line.
  ASSERT_EQ(10u, lines.size());
  EXPECT_EQ("Searching for process " + wanted, lines[0]);
  std::set<std::string> ids;
  for (std::size_t at : {1u, 5u}) {
    EXPECT_EQ("Process Found " + wanted, lines[at]);
    const std::string idLine = lines[at + 1];
    ASSERT_EQ(0u, idLine.find("ProcessId ")) << idLine;
    // 10 is the length of "ProcessId ".
    const std::string id = idLine.substr(10);
    ids.insert(id);
    EXPECT_EQ("Terminating process " + wanted, lines[at + 2]);
    EXPECT_EQ("ProcessId " + id + " terminated.", lines[at + 3]);
  }
  EXPECT_EQ((std::set<std::string>{std::to_string(first->pid()), std::to_string(second->pid())}),
            ids);
  EXPECT_EQ("Process " + wanted + " Found", lines[9]);
}

TEST(ClosePlayerProgram, NoProcessOfTheNameLogsTwoLinesAndDoesNotWait) {
  SavedUpdaterGlobals saved;
  // A wait this long would show in the elapsed time, so the check below proves that Not Found does
  // not wait.
  processStopWaitMs = 20000;
  TempDir dir;
  auto bystander = startNamedSleeper(dir.path(), probeName("Keep"));
  const std::string wanted = probeName("Absent") + ".exe";
  LogCapture log;

  const auto start = std::chrono::steady_clock::now();
  closePlayerProgram(wanted);

  EXPECT_LT(millisecondsSince(start), 10000);
  EXPECT_EQ((std::vector<std::string>{"Searching for process " + wanted,
                                      "Process " + wanted + " Not Found"}),
            log.messages());
  EXPECT_TRUE(bystander->running());
}

// Between the listing and the stop, the listed process ends (reaped or not yet), or its number
// passes to another process: nothing else is stopped, and the walk ends as after a failed open.
TEST(ClosePlayerProgram, StopsNothingWhenTheListedProcessIsGoneOrItsNumberWasReused) {
  // Reaped kills and collects the listed child, NotYetReaped kills it but leaves it a zombie
  // through WNOWAIT, and NumberReused gives the listed entry the bystander's pid.
  enum class Change { Reaped, NotYetReaped, NumberReused };
  for (const Change change : {Change::Reaped, Change::NotYetReaped, Change::NumberReused}) {
    SavedUpdaterGlobals saved;
    // No pause is needed, since nothing should be stopped.
    processStopWaitMs = 0;
    TempDir dir;
    const std::string name = probeName("Stop");
    auto listed = startNamedSleeper(dir / "a", name);
    auto bystander = startNamedSleeper(dir / "b", probeName("Keep"));
    const auto listedPid = static_cast<std::uint32_t>(listed->pid());
    const auto bystanderPid = static_cast<std::uint32_t>(bystander->pid());
    // The replacement lists processes as usual, then makes the listing stale before
    // closePlayerProgram acts on it.
    processListSource = [&] {
      std::vector<ProcessEntry> processes = listProcesses();
      if (change == Change::NumberReused) {
        // As if the listed process had ended and the bystander had been given its number.
        for (ProcessEntry& p : processes) {
          // The listed name now carries the bystander's pid, so opening by that pid must notice
          // that the executable differs.
          if (p.pid == listedPid) p.pid = bystanderPid;
        }
      } else {
        listed->kill(SIGKILL);
        siginfo_t info{};
        const int keep = change == Change::NotYetReaped ? WNOWAIT : 0;
        EXPECT_EQ(0, waitid(P_PID, static_cast<id_t>(listedPid), &info, WEXITED | keep));
      }
      return processes;
    };
    const std::string wanted = name + ".exe";
    const std::string id =
        std::to_string(change == Change::NumberReused ? bystanderPid : listedPid);
    LogCapture log;

    closePlayerProgram(wanted);

    // A kill sent to the bystander would win over this later one.
    bystander->kill(SIGTERM);
    EXPECT_EQ(128 + SIGTERM, bystander->wait()) << static_cast<int>(change);
    // Four lines: the failed open ends the search, with neither the closing line nor the wait.
    EXPECT_EQ(
        (std::vector<std::string>{"Searching for process " + wanted, "Process Found " + wanted,
                                  "ProcessId " + id, "Falha OpenProcess, " + id}),
        log.messages())
        << static_cast<int>(change);
  }
}

TEST(ReopenPlayerProgram, StartsThePlayerInThePlayerFolder) {
  SavedUpdaterGlobals saved;
  TempDir player;
  playerPath = player.path();
  // The script writes its working folder to a temporary file and renames it, so started appears
  // only with its full content.
  writeFile(player / "SorvoPlayer", "#!/bin/sh\npwd > started.tmp && mv started.tmp started\n");
  // owner_all makes the script executable.
  fs::permissions(player / "SorvoPlayer", fs::perms::owner_all);
  LogCapture log;

  reopenPlayerProgram();

  // The player runs detached, so the test polls for its file for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(player / "started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(player / "started"));
  // The folder is compared in canonical form, with the newline that pwd adds.
  EXPECT_EQ(fs::canonical(player.path()).string() + "\n", readFile(player / "started"));
  EXPECT_EQ(std::vector<std::string>{"Executing SorvoPlayer.exe"}, log.messages());
}

TEST(ReopenPlayerProgram, MissingPlayerIsNotReported) {
  SavedUpdaterGlobals saved;
  TempDir player;
  playerPath = player.path();
  LogCapture log;
  // A missing player gives no error line and no exception; only the starting line is logged.
  reopenPlayerProgram();
  EXPECT_EQ(std::vector<std::string>{"Executing SorvoPlayer.exe"}, log.messages());
}
