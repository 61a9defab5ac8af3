/*
 * Turns the unshare and mount system calls into calls that return an error text, empty on success.
 * whyNoOwnMountNamespace runs the setup in a throwaway child, so the caller's own namespace stays
 * untouched.
 */
#include "tests/support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "tests/support/process.h"

std::string enterOwnMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("cannot make a mount namespace: ") + std::strerror(errno);
  }
  // Marks every existing mount private, recursively, so bind mounts made later do not propagate to
  // a namespace the mounts were shared with.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  return {};
}

std::string bindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot bind " + source.string() + " onto " + target.string() + ": " +
           std::strerror(errno);
  }
  return {};
}

std::string whyNoOwnMountNamespace() {
  try {
    return outputOfChild(enterOwnMountNamespace);
  } catch (const std::exception& e) {
    return std::string("the probing child failed: ") + e.what();
  }
}
