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

}  // namespace
