// The synchronisation run, from the updater refresh to the last status-file write.
#pragma once

// Runs every step after the configuration has been read. Returns when the run completed;
// a run-ending error leaves it as RunEndingError.
void synchronize();
