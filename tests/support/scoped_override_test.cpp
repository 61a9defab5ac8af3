/*
 * Checks ScopedOverride on file-scope globals of three types: set and restore, save only, nesting,
 * a std::function hook and leaving by exception. Each test leaves its globals at their starting
 * values, so the tests do not depend on their order.
 */
#include "tests/support/scoped_override.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

long limit = 60;
std::string text = "default";
std::function<int()> hook = [] { return 1; };

TEST(ScopedOverride, SetsTheTargetForTheScopeAndPutsItBack) {
  {
    // Deduction takes T = long from `limit` alone; the literal 2 then converts, since the second
    // parameter has no part in deduction.
    const ScopedOverride stall(limit, 2);
    EXPECT_EQ(2, limit);
  }
  EXPECT_EQ(60, limit);
}

TEST(ScopedOverride, PutsBackWhatItFoundWhateverTheScopeChanged) {
  {
    const ScopedOverride saved(text);
    EXPECT_EQ("default", text);
    text = "changed";
    text += " twice";
  }
  EXPECT_EQ("default", text);
}

TEST(ScopedOverride, NestedScopesEachPutBackWhatTheyFound) {
  {
    const ScopedOverride<std::string> outer(text, "outer");
    {
      const ScopedOverride<std::string> inner(text, "inner");
      EXPECT_EQ("inner", text);
    }
    EXPECT_EQ("outer", text);
  }
  EXPECT_EQ("default", text);
}

TEST(ScopedOverride, ReplacesAHookAndPutsTheOriginalCallableBack) {
  int calls = 0;
  {
    const ScopedOverride replaced(hook, [&calls] { return ++calls + 40; });
    EXPECT_EQ(41, hook());
    EXPECT_EQ(42, hook());
  }
  // The replacement ran twice, giving 41 then 42, and the original hook returns 1 again.
  EXPECT_EQ(2, calls);
  EXPECT_EQ(1, hook());
}

TEST(ScopedOverride, PutsTheTargetBackWhenAnExceptionLeavesTheScope) {
  EXPECT_THROW(
      {
        const ScopedOverride stall(limit, 1);
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_EQ(60, limit);
}

}  // namespace
