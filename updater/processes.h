// Stopping the running player and file manager before an install, and starting the player again
// at the end of the updater's run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

// Where `closePlayerProgram` takes the running processes from: `listProcesses`. Tests may put
// a list of their own in its place.
extern std::function<std::vector<ProcessEntry>()> processListSource;

// Pause after the processes of one name were terminated, in milliseconds: 7000. Tests may
// shorten it.
extern unsigned processStopWaitMs;

// Terminates every running process whose executable is `name` (letter case ignored; "X.exe"
// also matches an executable named "X"), wherever it lies; never the calling process.
// Logs "Searching for process <name>", per process "Process Found <name>", "ProcessId <id>",
// "Terminating process <name>", "ProcessId <id> terminated.", then "Process <name> Found" and
// waits `processStopWaitMs`, or "Process <name> Not Found" without waiting. Each process is
// opened as a handle and signalled through it (`openProcessForTerminate`), so one that ended
// after the listing, or whose number passed to another executable, counts as not opened.
// A process that cannot be opened ("Falha OpenProcess, <id>") or terminated ("Failed
// terminating process <name>", "ProcessId <id>") ends the search for this name without the
// closing line or the wait. Never throws.
void closePlayerProgram(std::string name);

// Logs "Executing SorvoPlayer.exe" and starts the player, `playerPath`/SorvoPlayer, detached with
// `playerPath` as working directory, without waiting. The outcome is not reported.
void reopenPlayerProgram();
