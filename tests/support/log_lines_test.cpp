/*
 * Checks the four log helpers on table cases, most of them against the shared kLog. kLog mixes a
 * plain, an empty, a two-line and a break-ended message with unstamped output and a stamp whose
 * hour has one digit. Each case's `what` names it when its expectation fails.
 */
#include "tests/support/log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// One message of each kind: plain, empty, holding a line break, ending with line breaks, then
// output of something else between two messages.
const std::string kLog =
    "2024-05-06 07:08:09 - first\n"
    "2024-05-06 07:08:09 - \n"
    "2024-05-06 07:08:10 - two\n"
    "lines\n"
    "2024-05-06 07:08:10 - ends with breaks \n"
    "\n"
    "\n"
    "not a log line\n"
    "2024-05-06 7:08:10 - a stamp of the wrong form\n"
    "2024-05-06 07:08:11 - last";

// A stamp counts only when it is whole, closing space included: "07:08:09 -" gives no message,
// while "07:08:09 - " gives one empty message. The one-digit hour "7:08:10" makes a line
// unstamped, so it is dropped.
TEST(LogMessages, TakesTheStampedLinesOnly) {
  struct Case {
    std::string what, log;
    Lines want;
  };
  const Case cases[] = {
      {"every kind", kLog, {"first", "", "two", "ends with breaks ", "last"}},
      {"nothing", "", {}},
      {"no stamp", "plain output\n", {}},
      {"cut short after the stamp", "2024-05-06 07:08:09 - ", {""}},
      {"cut short inside the stamp", "2024-05-06 07:08:09 -", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, logMessages(c.log)) << c.what;
}

// Unstamped lines join the message above them, so the two empty lines, the plain text and the
// one-digit-hour line all belong to "ends with breaks ". Only the final line end is cut, which is
// why "x \n\n" gives "x \n".
TEST(WholeLogMessages, KeepsEachMessagesOwnLineBreaks) {
  struct Case {
    std::string what, log;
    Lines want;
  };
  const Case cases[] = {
      {"every kind",
       kLog,
       {"first", "", "two\nlines",
        "ends with breaks \n\n\nnot a log line\n2024-05-06 7:08:10 - a stamp of the wrong form",
        "last"}},
      {"nothing", "", {}},
      {"text before the first stamp",
       "plain\noutput\n2024-05-06 07:08:09 - x\n",
       {"plain\noutput", "x"}},
      {"one message ending with a break", "2024-05-06 07:08:09 - x \n\n", {"x \n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, wholeLogMessages(c.log)) << c.what;
}

TEST(LinesNotStampedBetween, GivesTheLinesThatNoMessageOfThatTimeBegan) {
  struct Case {
    std::string what, first, last;
    Lines want;
  };
  // Both ends of the range count. A start of 07:08:10 returns the two 07:08:09 lines whole, stamp
  // and all; an end of 07:08:10 returns the 07:08:11 line. Empty lines never come back.
  const Case cases[] = {
      {"the whole time",
       "2024-05-06 07:08:09",
       "2024-05-06 07:08:11",
       {"lines", "not a log line", "2024-05-06 7:08:10 - a stamp of the wrong form"}},
      {"a later start",
       "2024-05-06 07:08:10",
       "2024-05-06 07:08:11",
       {"2024-05-06 07:08:09 - first", "2024-05-06 07:08:09 - ", "lines", "not a log line",
        "2024-05-06 7:08:10 - a stamp of the wrong form"}},
      {"an earlier end",
       "2024-05-06 07:08:09",
       "2024-05-06 07:08:10",
       {"lines", "not a log line", "2024-05-06 7:08:10 - a stamp of the wrong form",
        "2024-05-06 07:08:11 - last"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, linesNotStampedBetween(kLog, c.first, c.last)) << c.what;
  }
}

TEST(LogHasInOrder, WantsEveryMessageAfterThePreviousOne) {
  struct Case {
    std::string what;
    Lines wanted;
    bool found;
  };
  // Only whole messages match, each after the previous match: "fir" and the continuation "lines"
  // fail, and "first" wanted twice fails because it is logged once.
  const Case cases[] = {
      {"in order with gaps", {"first", "two", "last"}, true},
      {"nothing wanted", {}, true},
      {"an empty message", {"", "last"}, true},
      {"out of order", {"two", "first"}, false},
      {"a message wanted twice, logged once", {"first", "first"}, false},
      {"part of a message", {"fir"}, false},
      {"a continuation line", {"lines"}, false},
      {"text that is not a message", {"not a log line"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.found, bool(logHasInOrder(kLog, c.wanted))) << c.what;
}

}  // namespace
