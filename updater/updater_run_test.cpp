/*
 * Checks that wantsConsoleWindow is true only when some argument, the program's name included,
 * equals "-v" exactly.
 */
#include "updater/updater_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(WantsConsoleWindow, OnlyAnArgumentThatIsExactlyDashV) {
  struct Case {
    std::vector<std::string> args;
    bool show;
  };
  // The empty list gives argc 0, so no argument is read; {"-v"} is true because index 0 counts
  // too.
  const std::vector<Case> cases = {
      {{"updateq9"}, false},           {{}, false},
      {{"updateq9", "-v"}, true},      {{"updateq9", "-v", "x", "-v"}, true},
      {{"updateq9", "x", "-v"}, true}, {{"-v"}, true},
      {{"updateq9", "-V"}, false},     {{"updateq9", "-vv"}, false},
      {{"updateq9", "--v"}, false},    {{"updateq9", " -v"}, false},
      {{"updateq9", "v"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    std::string shown;
    for (const std::string& a : c.args) {
      argv.push_back(const_cast<char*>(a.c_str()));
      // Brackets mark each argument's bounds in a failure message, so " -v" stays visible.
      shown += "[" + a + "]";
    }
    EXPECT_EQ(c.show, wantsConsoleWindow(static_cast<int>(argv.size()), argv.data())) << shown;
  }
}
