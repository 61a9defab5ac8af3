// The updater's run: reads the local versions, updates the file manager and then the player when
// the versions file asks for it, and always starts the player again.
#pragma once

// True when any of `argv[0..argc)`, the program's name included, is exactly "-v".
bool wantsConsoleWindow(int argc, char** argv);

// The lock file that keeps updater runs in one player folder apart, in `playerPath`.
extern const char* const kUpdaterLockName;  // "updateq9.lock"

// The whole run in the working directory, the player folder. Every step up to the last stamp
// lies in one handler that logs a failure's text unchanged and skips the remaining update steps;
// the player is then started in every case. First opens /dev/null onto any of the standard
// descriptors 0, 1 and 2 that is closed. Sets `logForm` to the updater's form and ignores
// SIGPIPE for the rest of the process (the player gets the default back). Before reading the
// local versions it removes what stopped runs of either program left in the player folder and
// the temporary folder (`removeLeftoversOfEndedRuns`). Returns 0; or, when another updater runs
// in the player folder (it holds the run lock `playerPath`/`kUpdaterLockName`, taken before the
// log is opened and held to the end), `kAnotherRunExitCode` (common/run_lock.h) at once, after one
// line in the log and without starting the player.
int updaterMain(int argc, char** argv);
