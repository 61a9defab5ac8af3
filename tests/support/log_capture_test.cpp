/*
 * Checks LogCapture against the real logm: the swap and restore of std::cout, the split into
 * messages, nesting, clear, and writes from several threads.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace {

using Lines = std::vector<std::string>;

TEST(LogCapture, TakesWhatLogmWritesAndPutsStandardOutputBack) {
  std::streambuf* const before = std::cout.rdbuf();
  {
    LogCapture log;
    EXPECT_NE(before, std::cout.rdbuf());
    logm("first");
    // A message ending in a line break stays one message, with the break kept.
    logm("Versao updateq9 Local Mais Recente \n");
    logm("two\nlines");
    EXPECT_EQ((Lines{"first", "Versao updateq9 Local Mais Recente \n", "two\nlines"}),
              log.messages());
    // text() keeps the stamps; the pattern checks the digit form before the first message.
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - first\n)");
    EXPECT_TRUE(std::regex_search(log.text(), stamped)) << log.text();
  }
  EXPECT_EQ(before, std::cout.rdbuf());
}

TEST(LogCapture, NestsAndForgetsOnClear) {
  LogCapture outer;
  logm("outer 1");
  {
    LogCapture inner;
    logm("inner");
    inner.clear();
    EXPECT_TRUE(inner.messages().empty());
    logm("inner after clear");
    EXPECT_EQ(Lines{"inner after clear"}, inner.messages());
  }
  logm("outer 2");
  // Nothing logged while the inner capture lived reaches the outer one, because std::cout wrote to
  // the inner buffer then.
  EXPECT_EQ((Lines{"outer 1", "outer 2"}), outer.messages());
}

TEST(LogCapture, TakesTheLinesOfOtherThreads) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) logm("thread " + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  const Lines messages = log.messages();
  // 4 threads of 50 messages each make 200, so a lost or merged line changes the count.
  ASSERT_EQ(200u, messages.size());
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(50, std::count(messages.begin(), messages.end(), "thread " + std::to_string(t)));
  }
}

}  // namespace
