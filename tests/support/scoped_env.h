// Test helper: an environment variable set (or removed) for one scope.
#pragma once

#include <optional>
#include <string>

// Sets the variable `name` to `value` (removes it, given nullopt) and puts back what it found on
// destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};
