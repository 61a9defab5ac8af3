// Test helper: a programmable HTTP server on 127.0.0.1 (tests/support/fixture_server.py). A test
// sets the answers of each path, then reads back every request the server got. Started by the
// constructor on a port of its own choice, stopped by its own id in the destructor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using FixtureHeaders = std::vector<std::pair<std::string, std::string>>;

// One programmed answer. Content-Length is the body's size unless `contentLength` or
// `noContentLength` says otherwise; "Connection: close" is added unless `keepAliveMs` is set.
struct FixtureAnswer {
  std::string method;  // "GET", "HEAD", ...; empty: every method (HEAD gets no body)
  int status = 200;
  FixtureHeaders headers;                  // sent in this order, before Content-Length
  std::string body;                        // sent as given, unless `bodySize` is set
  std::optional<long long> bodySize;       // body of this many bytes of `fixturePattern`
  std::optional<long long> contentLength;  // announce this length instead of the body's size
  bool noContentLength = false;       // no Content-Length: the body ends when the connection closes
  std::optional<long long> cutAfter;  // close the connection after this many body bytes
  int delayMs = 0;                    // wait before the status line
  int stallMs = 0;  // pause after `stallAfter` body bytes (0: right after the headers)
  long long stallAfter = 0;
  int keepAliveMs = 0;  // above 0: the connection stays open this long for a next request
  // Bytes sent after the whole answer, outside it (a body after a HEAD answer, a stray CR LF),
  // `strayDelayMs` after it; the next request on the connection is read after them.
  std::string strayBytes;
  int strayDelayMs = 0;
  bool hangUp = false;  // close the connection without any answer

  // 200 answers for every method with `size` pattern bytes.
  static FixtureAnswer bytes(long long size);
  // `status` with `body`, for every method.
  static FixtureAnswer text(int status, const std::string& body);
  // `status` (a 3xx) pointing to `location`, for every method.
  static FixtureAnswer redirect(const std::string& location, int status = 302);
};

// `size` bytes of the server's repeating pattern from byte `offset` on: byte i is i % 251.
std::string fixturePattern(long long size, long long offset = 0);

struct FixtureRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // as sent, without "?"
  FixtureHeaders headers;
  long long timeMs = 0;  // arrival, in ms since the server started
  int connection = 0;    // serial number of the connection that carried it, from 1

  // Value of the first header called `name` (any case); empty when there is none.
  std::string header(const std::string& name) const;
};

class FixtureServer {
 public:
  // Starts the server; throws std::runtime_error when it does not report its port in 10 s.
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;

  // Replaces the answers of `path` (matched exactly, the query aside). For one method the
  // answers are used in order and the last one repeats; answers given for a method win over
  // those for every method. Paths without answers get 404 "not found".
  void setRoute(const std::string& path, const FixtureAnswer& answer);
  void setRoutes(const std::string& path, const std::vector<FixtureAnswer>& answers);

  // Every request so far (control requests aside), in order of arrival.
  std::vector<FixtureRequest> requests() const;
  // The most requests in progress at one time since the start or the last clear; requests still
  // in progress at a clear no longer count.
  int peakConcurrent() const;
  // Forgets the requests and the peak.
  void clearRequests();
  // Forgets the routes, the requests and the peak.
  void reset();

  // Sends one control request; returns the answer's body, throws std::runtime_error unless 200.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "") const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A test fixture whose test suite shares one fixture server, started before the suite's first
// test and stopped after its last; each test starts with no routes and no requests.
class FixtureServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;  // a fixture that overrides it calls it first

  static FixtureServer& server() { return *server_; }

 private:
  static inline FixtureServer* server_ = nullptr;
};
