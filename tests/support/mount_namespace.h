// Test helpers: a mount namespace of a child process's own, in which a test binds folders onto
// others without any other process seeing them.
#pragma once

#include <filesystem>
#include <string>

// Moves the calling process into a new mount namespace in which every mount is private: nothing
// mounted from here on reaches another process, and it all goes when the namespace's last
// process ends. Empty when done; otherwise why not (root's rights are needed). Call it only in a
// child process made for it.
std::string enterOwnMountNamespace();

// Mounts the folder `source` onto the folder `target` as a second name for it (a bind mount).
// Empty when done; otherwise why not.
std::string bindMount(const std::filesystem::path& source, const std::filesystem::path& target);

// Why a child process of this one cannot have a mount namespace of its own; empty when it can.
std::string whyNoOwnMountNamespace();
