/*
 * Provides three loopback endpoints that fail in different ways. ClosedPort holds a bound socket
 * that never listens. SilentPort listens but never reads, and counts queued connections only when
 * asked. ResetServer accepts on its own thread and hands each connection to `answer`. `answer`
 * reads the request head, records "<method> <path>" and its arrival time under `mutex_`, and then
 * either sends a complete reply or sends part of a body and resets. The destructor sets `stop_`,
 * and the serve loop notices it between polls.
 */
#include "tests/support/broken_endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tests/support/fixture_server.h"

namespace {

constexpr int kClientSilenceMs = 5000;

// A TCP socket bound to 127.0.0.1 on a port of the system's choice; returns the socket and
// stores the port. Throws std::runtime_error naming the failed call.
int boundSocket(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // `addr` is zeroed, so it asks for port 0 and the system picks a free one. getsockname then
  // reads back the port it chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // errno is saved before close(), because close() may overwrite it before the message is built.
    const int error = errno;
    close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string loopbackUrl(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Sends all of `bytes`; false when the peer is gone.
bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL makes a vanished peer fail with an error instead of raising SIGPIPE in the test
    // process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero bytes is treated like an error, so the loop can never spin without
    // progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The request head (up to the empty line); empty when the client stays silent or goes away.
std::string readHead(int fd) {
  std::string head;
  char buffer[4096];
  // Reading stops at the blank line or at 64 KiB. Any bytes past the blank line that arrive in the
  // same recv stay in `head`.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    // Both a 5 s poll timeout and a poll error give an empty head, which `answer` treats as a
    // dropped client.
    if (poll(&p, 1, kClientSilenceMs) <= 0) return "";
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

// Because the socket never listens, a connect to this port is refused, yet the port stays
// reserved.
ClosedPort::ClosedPort() { fd_ = boundSocket(port_); }

ClosedPort::~ClosedPort() { close(fd_); }

std::string ClosedPort::url(const std::string& path) const { return loopbackUrl(port_, path); }

SilentPort::SilentPort() {
  fd_ = boundSocket(port_);
  if (listen(fd_, 16) != 0) {
    const int error = errno;
    close(fd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(error));
  }
}

SilentPort::~SilentPort() { close(fd_); }

int SilentPort::connections() {
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout drains only the connections already queued. `count_` keeps growing across
  // calls.
  while (poll(&p, 1, 0) > 0) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    close(client);
    ++count_;
  }
  return count_;
}

ResetServer::ResetServer(long long announced, long long sent,
                         std::map<std::string, std::string> whole)
    : announced_(announced), sent_(sent), whole_(std::move(whole)) {
  fd_ = boundSocket(port_);
  if (listen(fd_, 16) != 0) {
    const int error = errno;
    close(fd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(error));
  }
  // The thread is started last, after the listening socket exists, because `serve` uses `fd_` at
  // once.
  thread_ = std::thread(&ResetServer::serve, this);
}

ResetServer::~ResetServer() {
  // `serve` polls with a 100 ms timeout, so join waits at most that long, plus any `answer` in
  // progress.
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::string ResetServer::url(const std::string& path) const { return loopbackUrl(port_, path); }

std::vector<std::string> ResetServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<long long> ResetServer::arrivalsMs(const std::string& request) const {
  std::lock_guard lock(mutex_);
  std::vector<long long> out;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    // `requests_` and `arrivals_` are appended together in `answer`, so the same index pairs a
    // request with its time.
    if (requests_[i] == request) out.push_back(arrivals_[i]);
  }
  return out;
}

void ResetServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
  }
}

void ResetServer::answer(int client) {
  const std::string head = readHead(client);
  const auto methodEnd = head.find(' ');
  // For "GET /a?x=1 HTTP/1.1", methodEnd is 3 and targetEnd is 10, which gives method "GET",
  // target "/a?x=1" and path "/a".
  const auto targetEnd = head.find(' ', methodEnd + 1);
  if (head.empty() || methodEnd == std::string::npos || targetEnd == std::string::npos) {
    close(client);
    return;
  }
  const std::string method = head.substr(0, methodEnd);
  const std::string target = head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  const std::string path = target.substr(0, target.find('?'));
  {
    // The time is read before taking the lock, so waiting for the lock does not delay the recorded
    // arrival.
    const auto since = std::chrono::steady_clock::now() - start_;
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + path);
    arrivals_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  const auto found = whole_.find(path);
  // A path in `whole_` announces its real body size; any other path announces `announced_`, which
  // may exceed what is sent.
  const long long length =
      found != whole_.end() ? static_cast<long long>(found->second.size()) : announced_;
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                              "\r\nConnection: close\r\n\r\n";
  // A HEAD gets only headers, even for a path outside `whole_`. `found->second` is read only for a
  // GET, which in this branch means the path was found.
  if (method == "HEAD" || found != whole_.end()) {
    if (sendAll(client, headers) && method != "HEAD") sendAll(client, found->second);
    // SHUT_WR sends FIN after the data, so the client sees a clean end of body rather than a
    // reset.
    shutdown(client, SHUT_WR);
    close(client);
    return;
  }
  // Give the client time to take the headers and the first bytes, then reset: a zero linger
  // time makes close() send RST instead of FIN.
  sendAll(client, headers + fixturePattern(sent_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const linger abort{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(client);
}
