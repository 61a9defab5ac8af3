/*
 * Keeps the updater's global settings for a test: the constructor takes each global into the
 * matching member, and the destructor assigns each member back to its global.
 */
#include "tests/support/updater_test_support.h"

#include "updater/processes.h"
#include "updater/updater_settings.h"

SavedUpdaterGlobals::SavedUpdaterGlobals()
    : localVersion_(localVersion),
      remoteVersion_(remoteVersion),
      localVersionFm_(localVersionFm),
      remoteVersionFm_(remoteVersionFm),
      playerPath_(playerPath),
      exePath_(exePath),
      processStopWaitMs_(processStopWaitMs),
      processListSource_(processListSource) {}

SavedUpdaterGlobals::~SavedUpdaterGlobals() {
  // The globals are restored in the order they were saved.
  localVersion = localVersion_;
  remoteVersion = remoteVersion_;
  localVersionFm = localVersionFm_;
  remoteVersionFm = remoteVersionFm_;
  playerPath = playerPath_;
  exePath = exePath_;
  processStopWaitMs = processStopWaitMs_;
  processListSource = processListSource_;
}
