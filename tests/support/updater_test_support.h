// Test helpers of the updater: its globals saved and restored around a test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/update_test_support.h"

// Saves the updater's settings (with the update engine's and `s3_url`), `processStopWaitMs` and
// `processListSource`, and restores them on destruction.
class SavedUpdaterGlobals {
 public:
  SavedUpdaterGlobals();
  ~SavedUpdaterGlobals();

 private:
  SavedUpdateGlobals engine_;
  std::string localVersion_, remoteVersion_, localVersionFm_, remoteVersionFm_;
  std::filesystem::path playerPath_, exePath_;
  unsigned processStopWaitMs_;
  std::function<std::vector<ProcessEntry>()> processListSource_;
};
