#include "tests/support/fixture_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The shared server stays the same between tests and forgets each test's routes and requests.
TEST_F(FixtureServerTest, SetUpEmptiesTheSharedServer) {
  FixtureServer* const shared = &server();
  const int port = server().port();
  server().setRoute("/a", FixtureAnswer::text(200, "routed"));
  ASSERT_EQ("routed", server().control("GET", "/a"));
  ASSERT_EQ(1u, server().requests().size());

  SetUp();  // what the next test of the suite starts with

  EXPECT_EQ(shared, &server());
  EXPECT_EQ(port, server().port());
  EXPECT_TRUE(server().requests().empty());
  EXPECT_THROW(server().control("GET", "/a"), std::runtime_error);  // 404: the route is gone
}

// Stray bytes follow the whole answer, at once or after their wait.
TEST_F(FixtureServerTest, SendsStrayBytesAfterTheAnswer) {
  FixtureAnswer answer = FixtureAnswer::text(200, "body");
  answer.strayBytes = "\r\nstray";
  for (const int delayMs : {0, 30}) {
    answer.strayDelayMs = delayMs;
    server().setRoute("/s", answer);
    EXPECT_EQ("body\r\nstray", server().control("GET", "/s")) << delayMs;
    EXPECT_EQ("\r\nstray", server().control("HEAD", "/s")) << delayMs;  // after the headers
  }
}

}  // namespace
