// Test helpers for reading the programs' log text: each message stands on a line that opens with
// the time stamp "YYYY-MM-DD HH:MM:SS - "; a message holding line breaks goes on, unstamped, on
// the lines after it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The message texts of the stamped lines in `log`, in order; unstamped lines (continuations of a
// message holding line breaks, or output of something else) are left out.
std::vector<std::string> logMessages(const std::string& log);

// The messages of `log` whole, in order: each with the unstamped lines that follow it, joined by
// their line breaks, without the line end that closes it. Unstamped text before the first stamp
// is a message of its own.
std::vector<std::string> wholeLogMessages(const std::string& log);

// The lines of `log` that are not empty and do not open with the stamp of a time from `first` to
// `last` (both "YYYY-MM-DD HH:MM:SS", local time), in order: every line that no message logged in
// that time began, e.g. one that a line break inside a logged text made.
std::vector<std::string> linesNotStampedBetween(const std::string& log, const std::string& first,
                                                const std::string& last);

// Succeeds when every text of `wanted` is a message of `log`, in this order.
::testing::AssertionResult logHasInOrder(const std::string& log,
                                         const std::vector<std::string>& wanted);
