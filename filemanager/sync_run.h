// The synchronisation run, from the updater refresh to the last status-file write.
#pragma once

// Runs every step after the configuration has been read. Returns when the run completed;
// a run-ending error leaves it as RunEndingError. First removes what stopped runs of either
// program left in the program folder `exeDirPath` and the temporary folder
// (`removeLeftoversOfEndedRuns`), and once the files folders exist, the status-file and snapshot
// temporaries and the ".part" files that stopped runs left in `filesPath` (the run lock is held,
// so no other run is live). The cache cleanup spares every file of the snapshot that is on disk,
// also one whose download failed; a failed item still makes the result 9.
void synchronize();
