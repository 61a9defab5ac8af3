// The file manager's entry point: start-up, options, configuration and the synchronisation run.
#pragma once

#include <string>

// Returns `value` with every double quote removed.
std::string adjustParam(std::string value);

// Reads the options `-p <folder>`, `-t <token>` and `-v` from `argv[0..argc)` into `filesPath`
// and `token`; returns true when the console window is to be shown. An option with no value
// after it is ignored.
bool readOptions(int argc, char** argv);

// The lock file that keeps file-manager runs in one player folder apart, in `exeDirPath`.
extern const char* const kFileManagerLockName;  // "SorvoPlayerFileManager.lock"

// The whole run; returns the process exit code: 0 for a completed run, 1 when an error ended it,
// `kAnotherRunExitCode` (common/run_lock.h) when another file manager runs in the player folder:
// the run lock `exeDirPath`/`kFileManagerLockName` is taken before the logs are opened and held
// to the end, and a run that finds it held only adds one line to the persistent log. A run that
// finds its files folder locked by a run of another player folder ends with that code too
// (AnotherRunError, filemanager/sync_run.h).
// First opens /dev/null onto any of the standard descriptors 0, 1 and 2 that is closed. Ignores
// SIGPIPE for the rest of the process, so a console reader that has gone only fails
// the log's standard output.
int fileManagerMain(int argc, char** argv);
