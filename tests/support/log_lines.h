// Test helpers for reading the programs' log files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The message texts of the stamped lines ("YYYY-MM-DD HH:MM:SS - ") in `log`, in order;
// unstamped lines (continuations of a message holding line breaks) are left out.
std::vector<std::string> logMessages(const std::string& log);

// Succeeds when every text of `wanted` is a message of `log`, in this order.
::testing::AssertionResult logHasInOrder(const std::string& log,
                                         const std::vector<std::string>& wanted);
