// Test helper: a global or a hook of the product set for one scope and put back after it.
#pragma once

#include <type_traits>
#include <utility>

// Holds `target` and the value it had when constructed, and puts that value back on destruction,
// also when the scope is left by an exception. Scopes nest: each puts back what it found.
//   const ScopedOverride stall(httpStallSeconds, 2);         // set for the scope
//   const ScopedOverride<std::string> keep(s3_url);          // changed freely, put back after
template <typename T>
class ScopedOverride {
 public:
  // Saves `target` and leaves it as it is: the scope may change it at will.
  explicit ScopedOverride(T& target) : target_(target), saved_(target) {}
  // Saves `target` and sets it to `value` (of `target`'s own type, so that a literal or a lambda
  // converts to it).
  ScopedOverride(T& target, std::type_identity_t<T> value) : ScopedOverride(target) {
    target_ = std::move(value);
  }
  ~ScopedOverride() { target_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};
