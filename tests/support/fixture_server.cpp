/*
 * Drives a separate Python server process from C++. The constructor starts it and takes the port
 * from the first line of its output, and the destructor kills it. Every later call is a one-shot
 * HTTP request to that port on paths under "/__fixture/". Routes go out as JSON objects whose byte
 * fields travel as hex, and requests and the peak come back as JSON. FixtureServerTest keeps one
 * server for a whole suite and resets it before each test.
 */
#include "tests/support/fixture_server.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Two lowercase hex digits per byte, high half first, so NULs and non-UTF-8 bytes pass through
// JSON as plain text; byte 0xA7 becomes "a7".
std::string toHex(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0..15 for bytes above 127.
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Fields left at their defaults are left out of the object, and headers become [name, value] pairs
// so their order is kept.
Json::Value answerJson(const FixtureAnswer& a) {
  Json::Value v(Json::objectValue);
  v["method"] = a.method;
  v["status"] = a.status;
  v["headers"] = Json::Value(Json::arrayValue);
  for (const auto& [name, value] : a.headers) {
    Json::Value pair(Json::arrayValue);
    pair.append(name);
    pair.append(value);
    v["headers"].append(pair);
  }
  // Exactly one of body_size and body_hex is sent, so a set bodySize makes `body` ignored.
  if (a.bodySize) {
    v["body_size"] = Json::Int64(*a.bodySize);
  } else {
    v["body_hex"] = toHex(a.body);
  }
  if (a.contentLength) v["content_length"] = Json::Int64(*a.contentLength);
  if (a.noContentLength) v["no_length"] = true;
  if (a.cutAfter) v["cut_after"] = Json::Int64(*a.cutAfter);
  if (a.delayMs > 0) v["delay_ms"] = a.delayMs;
  // stall_after goes out with every stall, even when it is 0.
  if (a.stallMs > 0) {
    v["stall_ms"] = a.stallMs;
    v["stall_after"] = Json::Int64(a.stallAfter);
  }
  if (a.keepAliveMs > 0) v["keep_alive_ms"] = a.keepAliveMs;
  // stray_ms is sent only together with stray bytes; a delay without bytes is dropped.
  if (!a.strayBytes.empty()) {
    v["stray_hex"] = toHex(a.strayBytes);
    v["stray_ms"] = a.strayDelayMs;
  }
  if (a.hangUp) v["hang_up"] = true;
  return v;
}

// Throws instead of returning a null value, so a garbled control reply fails the test at the call.
Json::Value parseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::runtime_error("fixture server sent bad JSON: " + errors);
  }
  return value;
}

// Sends `request` to 127.0.0.1:`port` and returns everything the server sends until it closes.
std::string roundTrip(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // A send interrupted by a signal is retried, and MSG_NOSIGNAL makes a closed peer an error
  // instead of a SIGPIPE that would end the test process.
  for (size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) sent += static_cast<size_t>(n);
  }
  char buffer[65536];
  // The loop ends only at end of stream (n == 0, ok still true) or on a failure other than EINTR,
  // so the request must ask the server to close the connection.
  while (ok) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.append(buffer, static_cast<size_t>(n));
    if (n == 0) break;
    ok = n > 0 || errno == EINTR;
  }
  // errno is saved before close, which may change it, so the exception names the failing call's
  // error.
  const int error = errno;
  close(fd);
  if (!ok) throw std::runtime_error(std::string("fixture server: ") + std::strerror(error));
  return reply;
}

}  // namespace

FixtureAnswer FixtureAnswer::bytes(long long size) {
  FixtureAnswer a;
  a.bodySize = size;
  return a;
}

FixtureAnswer FixtureAnswer::text(int status, const std::string& body) {
  FixtureAnswer a;
  a.status = status;
  a.body = body;
  return a;
}

FixtureAnswer FixtureAnswer::redirect(const std::string& location, int status) {
  FixtureAnswer a;
  a.status = status;
  a.headers = {{"Location", location}};
  return a;
}

// Byte i is (offset + i) % 251: size 3 at offset 250 gives 250, 0, 1, the same bytes as positions
// 250 to 252 of a longer pattern.
std::string fixturePattern(long long size, long long offset) {
  std::string out(static_cast<size_t>(size), '\0');
  for (long long i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

// The first matching header wins, with case ignored; an absent header and an empty value both give
// "".
std::string FixtureRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

FixtureServer::FixtureServer() {
  const auto output = dir_ / "output";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3",
                               std::string(SOURCE_DIR) + "/tests/support/fixture_server.py",
                               "--parent", std::to_string(getpid())},
      RunOptions{}, output);
  // Polls the output file every 10 ms for up to 10 s, and gives up early once the child has
  // exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    const std::string text = readFile(output);
    const auto end = text.find('\n');
    // Waiting for a whole line keeps a half-written port number from being parsed.
    if (end != std::string::npos) {
      port_ = std::stoi(text.substr(0, end));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = readFile(output);
  // The destructor does not run when the constructor throws, so the child is released here, after
  // its output was read for the message.
  process_.reset();
  throw std::runtime_error("fixture server did not start: " + text);
}

FixtureServer::~FixtureServer() {
  if (process_) {
    process_->kill(SIGKILL);
    // Waiting after the kill reaps the child, so no zombie remains.
    process_->wait();
  }
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FixtureServer::control(const std::string& method, const std::string& path,
                                   const std::string& body) const {
  std::ostringstream request;
  // "Connection: close" is needed for roundTrip's read to end.
  request << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          << "Content-Type: application/json\r\nContent-Length: " << body.size()
          << "\r\nConnection: close\r\n\r\n"
          << body;
  const std::string reply = roundTrip(port_, request.str());
  const auto headerEnd = reply.find("\r\n\r\n");
  // rfind from position 0 tests for a prefix, so any status other than 200 throws with the status
  // line.
  if (reply.rfind("HTTP/1.1 200 ", 0) != 0 || headerEnd == std::string::npos) {
    throw std::runtime_error("fixture server refused " + method + " " + path + ": " +
                             reply.substr(0, reply.find("\r\n")));
  }
  return reply.substr(headerEnd + 4);
}

void FixtureServer::setRoute(const std::string& path, const FixtureAnswer& answer) {
  setRoutes(path, {answer});
}

// A route's answers are sent together in one request, so setRoute replaces every earlier answer of
// that path.
void FixtureServer::setRoutes(const std::string& path, const std::vector<FixtureAnswer>& answers) {
  Json::Value request(Json::objectValue);
  request["path"] = path;
  request["answers"] = Json::Value(Json::arrayValue);
  for (const auto& a : answers) request["answers"].append(answerJson(a));
  control("POST", "/__fixture/routes", Json::writeString(Json::StreamWriterBuilder(), request));
}

std::vector<FixtureRequest> FixtureServer::requests() const {
  const Json::Value reply = parseJson(control("GET", "/__fixture/requests"));
  std::vector<FixtureRequest> out;
  // jsoncpp reads an absent field as "" or 0.
  for (const auto& r : reply["requests"]) {
    FixtureRequest request;
    request.method = r["method"].asString();
    request.path = r["path"].asString();
    request.query = r["query"].asString();
    for (const auto& h : r["headers"])
      request.headers.emplace_back(h[0].asString(), h[1].asString());
    request.timeMs = r["time_ms"].asInt64();
    request.connection = r["connection"].asInt();
    out.push_back(std::move(request));
  }
  return out;
}

int FixtureServer::peakConcurrent() const {
  // Fetches the same JSON as requests() and keeps only the peak.
  return parseJson(control("GET", "/__fixture/requests"))["peak"].asInt();
}

void FixtureServer::clearRequests() { control("POST", "/__fixture/clear"); }

void FixtureServer::reset() { control("POST", "/__fixture/reset"); }

void FixtureServerTest::SetUpTestSuite() { server_ = new FixtureServer(); }

void FixtureServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

// Runs before each test, so routes and requests never carry over to the next test.
void FixtureServerTest::SetUp() { server_->reset(); }
