// Test helpers of the updater: its globals saved and restored around a test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/scoped_override.h"
#include "tests/support/update_test_support.h"
#include "updater/processes.h"
#include "updater/updater_settings.h"

// Saves the updater's settings (with the update engine's and `s3_url`), `processStopWaitMs` and
// `processListSource`, and restores them on destruction.
class SavedUpdaterGlobals {
  SavedUpdateGlobals engine_;
  ScopedOverride<std::string> localVersion_{localVersion};
  ScopedOverride<std::string> remoteVersion_{remoteVersion};
  ScopedOverride<std::string> localVersionFm_{localVersionFm};
  ScopedOverride<std::string> remoteVersionFm_{remoteVersionFm};
  ScopedOverride<std::filesystem::path> playerPath_{playerPath};
  ScopedOverride<std::filesystem::path> exePath_{exePath};
  ScopedOverride<unsigned> processStopWaitMs_{processStopWaitMs};
  ScopedOverride<std::function<std::vector<ProcessEntry>()>> processListSource_{processListSource};
};
