// Test helpers: network endpoints on 127.0.0.1 that fail in ways the fixture server cannot: a
// port that refuses every connection, a port that takes connections and never speaks, and a
// server that breaks its answers off with a reset.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A port on 127.0.0.1 that refuses every connection: a socket bound to it that never listens,
// held until destruction so that no other program takes the port meanwhile.
class ClosedPort {
 public:
  // Throws std::runtime_error when no socket can be bound.
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that takes connections and never speaks: the system completes them into
// the listening queue, where they wait unanswered until `connections` takes and counts them.
class SilentPort {
 public:
  // Throws std::runtime_error when the listening socket cannot be set up.
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }
  // Connections made to the port so far; each is closed once counted.
  int connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  int count_ = 0;
};

// An HTTP server on 127.0.0.1 that resets its connections in the middle of a body. A GET of a
// path named in `whole` gets 200 with that body, complete. Every other GET gets 200 announcing
// `announced` bytes of fixturePattern, the first `sent` of them, and then a connection reset
// (RST); a HEAD gets the same headers and no body. One connection at a time, on a thread of its
// own that the destructor stops and joins; a client silent for 5 s is dropped.
class ResetServer {
 public:
  // Throws std::runtime_error when the server socket cannot be set up.
  ResetServer(long long announced, long long sent, std::map<std::string, std::string> whole = {});
  ~ResetServer();
  ResetServer(const ResetServer&) = delete;
  ResetServer& operator=(const ResetServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;
  // Every request so far as "<method> <path>" (query dropped), in order of arrival.
  std::vector<std::string> requests() const;
  // Arrival of each request `request` ("<method> <path>"), in ms since the server started.
  std::vector<long long> arrivalsMs(const std::string& request) const;

 private:
  void serve();
  void answer(int client);

  const long long announced_;
  const long long sent_;
  const std::map<std::string, std::string> whole_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<long long> arrivals_;  // of `requests_`, in ms since `start_`
  std::thread thread_;
};
