/*
 * Tests the command-line reading: readOptions is run on a table of argument lists, checking the
 * flag it returns and the filesPath and token globals it sets. adjustParam is checked for removing
 * only double quotes.
 */
#include "filemanager/file_manager_main.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/globals.h"

namespace {

// One row gives the arguments passed as argv, the value readOptions must return, and the filesPath
// and token expected after the call.
struct Options {
  std::vector<std::string> args;
  bool show;
  std::string files;
  std::string token;
};

TEST(ReadOptions, ScansEveryArgumentInTurn) {
  const Options cases[] = {
      {{"prog"}, false, ".", ""},
      {{"prog", "-v"}, true, ".", ""},
      {{"-v"}, true, ".", ""},  // the program's own name is examined too
      {{"prog", "-t", "-v"}, true, ".", "-v"},
      {{"prog", "-t", "a\"b c\"d"}, false, ".", "ab cd"},
      {{"prog", "-t", ""}, false, ".", ""},
      {{"prog", "-p", "\"/data/files\"", "-t", "x"}, false, "/data/files", "x"},
      {{"prog", "-p", "one", "-p", "two"}, false, "two", ""},
      {{"prog", "-V", "-vv", "-P", "x", "--v"}, false, ".", ""},
      {{"prog", "-t"}, false, ".", ""},  // no value: ignored
      {{"prog", "-p"}, false, ".", ""},
  };
  for (const auto& c : cases) {
    // Each row starts from the defaults, because rows whose options set nothing expect "." and an
    // empty token.
    filesPath = ".";
    token.clear();
    std::vector<char*> argv;
    // argv points into the row's strings, which outlive the call.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(c.show, readOptions(static_cast<int>(argv.size()), argv.data())) << shown;
    EXPECT_EQ(c.files, filesPath.string()) << shown;
    EXPECT_EQ(c.token, token) << shown;
  }
  // Restores the defaults so later tests see neither the last row's path nor its token.
  filesPath = ".";
  token.clear();
}

TEST(AdjustParam, RemovesOnlyDoubleQuotes) {
  EXPECT_EQ("a b'c", adjustParam("\"a b'c\""));
  EXPECT_EQ("", adjustParam("\"\""));
}

}  // namespace
