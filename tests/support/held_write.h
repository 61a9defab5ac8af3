// Test helper: whole-file writes of this process held in the middle, so that a test looks at a
// folder while a write is under way.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/file_write.h"
#include "tests/support/scoped_override.h"

// Holds each whole-file write of this process once its temporary file is prepared (and so held
// locked), until `release` or the end of the scope. Release it before joining the writing thread.
class WriteHeldWhilePrepared {
 public:
  WriteHeldWhilePrepared()
      : probe_(temporaryFileProbe, [this](const std::filesystem::path&, TemporaryFileStage stage) {
          if (stage != TemporaryFileStage::Prepared) return;
          held_ = true;
          while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {}
  ~WriteHeldWhilePrepared() { release(); }
  WriteHeldWhilePrepared(const WriteHeldWhilePrepared&) = delete;
  WriteHeldWhilePrepared& operator=(const WriteHeldWhilePrepared&) = delete;

  // Waits up to ten seconds for a write to reach the hold. False when none did.
  bool waitUntilHeld() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Lets every held write go on.
  void release() { released_ = true; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  ScopedOverride<std::function<void(const std::filesystem::path&, TemporaryFileStage)>> probe_;
};
