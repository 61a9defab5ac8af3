#include "common/http.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "tests/support/fixture_server.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace {

// One fixture server per test suite, emptied before each test.
using HttpGet = FixtureServerTest;
using HttpHead = FixtureServerTest;
using HttpDownload = FixtureServerTest;
using HttpTransport = FixtureServerTest;

// Accepts `capacity` bytes, then fails every write; counts what was offered.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(size_t capacity) : capacity_(capacity) {}
  size_t offered = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    offered += static_cast<size_t>(n);
    const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(capacity_));
    capacity_ -= static_cast<size_t>(taken);
    return taken;
  }

 private:
  size_t capacity_;
};

// Checks every byte against the fixture pattern without keeping the body; notes the largest
// single write.
class PatternCheckingBuffer : public std::streambuf {
 public:
  long long received = 0;
  long long largestWrite = 0;
  long long firstMismatch = -1;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i, ++received) {
      if (firstMismatch < 0 && static_cast<unsigned char>(data[i]) != received % 251) {
        firstMismatch = received;
      }
    }
    largestWrite = std::max<long long>(largestWrite, n);
    return n;
  }
};

// The value of header `name` of `r`; "(none)" when it is missing.
std::string headerOf(const HttpResponse& r, const std::string& name) {
  const auto found = r.header.find(name);
  return found == r.header.end() ? "(none)" : found->second;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST_F(HttpGet, AppendsParametersInOrderUrlEncoded) {
  server().setRoute("/q", FixtureAnswer::text(200, "ok"));
  struct Case {
    std::string path;
    HttpParameters parameters;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"/q",
       {{"instance_key", "0b7e-41AF"}, {"version", "1.2.3"}},
       "instance_key=0b7e-41AF&version=1.2.3"},
      {"/q",
       {{"instance_key", "a b&c=d"}, {"version", "x/y?z#"}},
       "instance_key=a%20b%26c%3Dd&version=x%2Fy%3Fz%23"},
      {"/q", {{"instance_key", ""}, {"version", "7"}}, "instance_key=&version=7"},
      {"/q",
       {{"version", "\xc3\xa7"}, {"instance_key", "~_.-"}},
       "version=%C3%A7&instance_key=~_.-"},
      {"/q?a=1", {{"b", "2"}}, "a=1&b=2"},
      {"/q", {}, ""},
  };
  for (const auto& c : cases) {
    server().clearRequests();
    const HttpResponse r = httpGet(server().url(c.path), c.parameters);
    EXPECT_EQ(200, r.status_code) << c.query << " " << r.error;
    EXPECT_EQ("ok", r.text) << c.query;
    const auto requests = server().requests();
    ASSERT_EQ(1u, requests.size()) << c.query;
    EXPECT_EQ("/q", requests[0].path) << c.query;
    EXPECT_EQ(c.query, requests[0].query);
  }
}

TEST_F(HttpGet, SendsHeadersAsGiven) {
  server().setRoute("/h", FixtureAnswer::text(200, "{}"));
  const HttpResponse r =
      httpGet(server().url("/h"), {}, {{"Authorization", "Bearer abc.DEF-123"}, {"X-Empty", ""}});
  EXPECT_EQ(200, r.status_code) << r.error;
  const auto requests = server().requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("Bearer abc.DEF-123", requests[0].header("authorization"));
  const auto empty = std::find_if(requests[0].headers.begin(), requests[0].headers.end(),
                                  [](const auto& h) { return h.first == "X-Empty"; });
  ASSERT_NE(requests[0].headers.end(), empty);
  EXPECT_EQ("", empty->second);
}

TEST_F(HttpGet, RefusesAHeaderWithALineBreakWithoutShowingIt) {
  server().setRoute("/h", FixtureAnswer::text(200, "{}"));
  for (const HttpHeaders& headers :
       std::vector<HttpHeaders>{{{"Authorization", "Bearer secret\r\nX-Injected: 1"}},
                                {{"Authorization", "Bearer secret\n"}},
                                {{"X-A\r\nX-Injected", "secret"}}}) {
    const HttpResponse r = httpGet(server().url("/h"), {}, headers);
    EXPECT_EQ(0, r.status_code) << headers.begin()->first;
    EXPECT_FALSE(r.complete) << headers.begin()->first;
    EXPECT_NE(std::string::npos, r.error.find("Cabecalho HTTP invalido")) << r.error;
    EXPECT_EQ(std::string::npos, r.error.find("secret")) << r.error;
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpGet, ReturnsTheStatusAndBodyOfEveryAnswer) {
  const std::vector<std::pair<int, std::string>> cases = {{200, ""},
                                                          {201, "created"},
                                                          {301, "moved, but no Location"},
                                                          {404, "missing"},
                                                          {500, "{\"error\":1}"}};
  for (const auto& [status, body] : cases) {
    server().setRoute("/s", FixtureAnswer::text(status, body));
    const HttpResponse r = httpGet(server().url("/s"));
    EXPECT_EQ(status, r.status_code) << status << " " << r.error;
    EXPECT_EQ(body, r.text) << status;
    EXPECT_EQ(std::to_string(body.size()), headerOf(r, "Content-Length")) << status;
    EXPECT_EQ("", r.error) << status;
    EXPECT_TRUE(r.complete) << status;
  }
}

TEST_F(HttpGet, DecodesCompressedBodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", "1f8b08000000000002034bcecf2d284a2d2e4e4d5148ca4fa9e4020008dbea6710000000"},
      {"deflate", "789c4bcecf2d284a2d2e4e4d5148ca4fa9e402003711060e"}};
  for (const auto& [encoding, hex] : cases) {
    FixtureAnswer answer = FixtureAnswer::text(200, fromHex(hex));
    answer.headers = {{"Content-Encoding", encoding}};
    server().setRoute("/z", answer);
    const HttpResponse r = httpGet(server().url("/z"));
    EXPECT_EQ(200, r.status_code) << encoding << " " << r.error;
    EXPECT_EQ("compressed body\n", r.text) << encoding;
  }
  const std::string accepted = server().requests().at(0).header("Accept-Encoding");
  EXPECT_NE(std::string::npos, accepted.find("gzip")) << accepted;
  EXPECT_NE(std::string::npos, accepted.find("deflate")) << accepted;
}

// A request about a file or into one asks for the identity coding alone (no header would accept
// any coding). A body that comes compressed all the same is the file as the server holds it: the
// HEAD announces its size and the download writes it as it came.
TEST_F(HttpDownload, AsksForTheIdentityCodingAndWritesTheBytesAsSent) {
  const std::string gzipped =
      fromHex("1f8b08000000000002034bcecf2d284a2d2e4e4d5148ca4fa9e4020008dbea6710000000");
  FixtureAnswer answer = FixtureAnswer::text(200, gzipped);
  answer.headers = {{"Content-Encoding", "gzip"}};
  server().setRoute("/f.gz", answer);

  const HttpResponse head = httpHead(server().url("/f.gz"));
  EXPECT_TRUE(head.completeOk()) << head.error;
  EXPECT_EQ(std::to_string(gzipped.size()), headerOf(head, "Content-Length"));
  std::ostringstream out;
  const HttpResponse r = httpDownload(server().url("/f.gz"), out);
  EXPECT_TRUE(r.completeOk()) << r.error;
  EXPECT_EQ("gzip", headerOf(r, "Content-Encoding"));
  EXPECT_TRUE(out.str() == gzipped) << "the body was changed: " << out.str().size() << " bytes";

  const auto requests = server().requests();
  ASSERT_EQ(2u, requests.size());
  for (const FixtureRequest& request : requests) {
    const auto named = [](const auto& header) {
      return strcasecmp(header.first.c_str(), "Accept-Encoding") == 0;
    };
    EXPECT_EQ(1, std::count_if(request.headers.begin(), request.headers.end(), named))
        << request.method;
    EXPECT_EQ("identity", request.header("Accept-Encoding")) << request.method;
  }
}

TEST_F(HttpGet, FollowsRedirectsAndKeepsTheFinalHeaders) {
  FixtureAnswer first = FixtureAnswer::redirect(server().url("/mid?from=old"), 301);
  first.headers.emplace_back("X-Hop", "1");
  FixtureAnswer last = FixtureAnswer::text(200, "fresh");
  last.headers = {{"X-Final", "yes"}};
  server().setRoute("/old", first);
  server().setRoute("/mid", FixtureAnswer::redirect("/new", 307));
  server().setRoute("/new", last);

  const HttpResponse r = httpGet(server().url("/old"));
  EXPECT_EQ(200, r.status_code) << r.error;
  EXPECT_EQ("fresh", r.text);
  EXPECT_EQ("yes", headerOf(r, "x-final"));
  EXPECT_EQ(0u, r.header.count("X-Hop"));
  EXPECT_EQ(0u, r.header.count("Location"));
  const auto requests = server().requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("from=old", requests[1].query);
  EXPECT_EQ("/new", requests[2].path);
}

TEST_F(HttpGet, FollowsAtMostTenRedirects) {
  for (const int hops : {10, 11}) {
    server().reset();
    for (int i = 0; i < hops; ++i) {
      server().setRoute("/r" + std::to_string(i),
                        FixtureAnswer::redirect("/r" + std::to_string(i + 1)));
    }
    server().setRoute("/r" + std::to_string(hops), FixtureAnswer::text(200, "end"));
    const HttpResponse r = httpGet(server().url("/r0"));
    EXPECT_EQ(hops == 10, r.complete) << hops << " " << r.error;
    EXPECT_EQ(hops == 10 ? 200 : 302, r.status_code) << hops << " " << r.error;
    EXPECT_EQ(hops == 10 ? "end" : "", r.text) << hops;
    EXPECT_EQ(11u, server().requests().size()) << hops;
  }
}

TEST_F(HttpHead, ReadsHeadersInAnyCaseWithoutABody) {
  FixtureAnswer head;
  head.method = "HEAD";
  head.headers = {{"x-amz-meta-kind", "song"}};
  head.contentLength = 123456789;  // announced, never sent
  server().setRoute("/f", head);

  const HttpResponse r = httpHead(server().url("/f"));
  EXPECT_EQ(200, r.status_code) << r.error;
  for (const char* name : {"Content-Length", "content-length", "CONTENT-LENGTH"}) {
    EXPECT_EQ("123456789", headerOf(r, name)) << name;
  }
  EXPECT_EQ("song", headerOf(r, "X-Amz-Meta-Kind"));
  EXPECT_EQ("", r.text);
  EXPECT_EQ("HEAD", server().requests().at(0).method);
}

TEST_F(HttpHead, ReportsAMissingContentLengthAndErrorStatus) {
  FixtureAnswer noLength = FixtureAnswer::text(200, "");
  noLength.noContentLength = true;
  server().setRoute("/none", noLength);
  HttpResponse r = httpHead(server().url("/none"));
  EXPECT_EQ(200, r.status_code) << r.error;
  EXPECT_EQ(0u, r.header.count("Content-Length"));

  r = httpHead(server().url("/unknown"));
  EXPECT_EQ(404, r.status_code) << r.error;
}

TEST_F(HttpDownload, WritesTheBodyToTheStreamByteForByte) {
  const long long size = 1000003;
  server().setRoute("/big", FixtureAnswer::bytes(size));
  TempDir dir;
  std::ofstream out(dir / "big.part", std::ios::binary);
  const HttpResponse r = httpDownload(server().url("/big"), out);
  out.close();
  EXPECT_EQ(200, r.status_code) << r.error;
  EXPECT_TRUE(r.complete);
  EXPECT_EQ("", r.text);
  EXPECT_EQ(std::to_string(size), headerOf(r, "Content-Length"));
  EXPECT_TRUE(readFile(dir / "big.part") == fixturePattern(size)) << "file differs";
}

TEST_F(HttpDownload, PassesTheBodyOnInPiecesAsItArrives) {
  const long long size = 32LL << 20;
  server().setRoute("/huge", FixtureAnswer::bytes(size));
  PatternCheckingBuffer buffer;
  std::ostream out(&buffer);
  const HttpResponse r = httpDownload(server().url("/huge"), out);
  EXPECT_EQ(200, r.status_code) << r.error;
  EXPECT_EQ(size, buffer.received);
  EXPECT_EQ(-1, buffer.firstMismatch);
  EXPECT_LE(buffer.largestWrite, 1 << 20);  // never the whole body at once
}

TEST_F(HttpDownload, WritesTheBodyOfAnErrorAnswer) {
  std::ostringstream out;
  const HttpResponse r = httpDownload(server().url("/missing"), out);
  EXPECT_EQ(404, r.status_code) << r.error;
  EXPECT_EQ("not found", out.str());
}

TEST_F(HttpDownload, GoesOnWhenTheStreamFails) {
  server().setRoute("/f", FixtureAnswer::bytes(300000));
  TempDir dir;
  std::ofstream unopened(dir / "no-such-folder" / "f.part", std::ios::binary);
  ASSERT_FALSE(unopened);
  HttpResponse r = httpDownload(server().url("/f"), unopened);
  EXPECT_EQ(200, r.status_code) << r.error;

  FailingBuffer buffer(1000);  // the stream fails after the first 1000 bytes
  std::ostream failing(&buffer);
  r = httpDownload(server().url("/f"), failing);
  EXPECT_EQ(200, r.status_code) << r.error;
  EXPECT_TRUE(failing.bad());
  EXPECT_EQ(2u, server().requests().size());
}

// A failed transfer is never complete and always says why; it keeps the status of an answer that
// had begun (0 when none had), and a download keeps the bytes that arrived.
TEST_F(HttpTransport, ReportsAFailedTransferWithTheStatusThatArrived) {
  struct Case {
    std::string name;
    std::vector<FixtureAnswer> answers;  // for the path /x of the fixture server
    std::string url;                     // instead of /x, when set
    long status;                         // of the answer that arrived; 0: none
    std::string errorHas;                // a word of the error text, when it matters
    size_t bodyBytes;                    // of the body that arrived
  };
  FixtureAnswer cut = FixtureAnswer::bytes(100000);
  cut.cutAfter = 30000;
  FixtureAnswer overAnnounced = FixtureAnswer::text(200, "short");
  overAnnounced.contentLength = 100;
  const std::vector<Case> cases = {
      {"connection refused",
       {},
       "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/x",
       0,
       "",
       0},
      {"body cut mid-way", {cut}, "", 200, "", 30000},
      {"fewer bytes than announced", {overAnnounced}, "", 200, "", 5},
      {"redirect loop", {FixtureAnswer::redirect("/x")}, "", 302, "", 0},
      // Refused before any connection, not merely failing to reach an ftp server.
      {"redirect to ftp", {FixtureAnswer::redirect("ftp://127.0.0.1/x")}, "", 302, "\"ftp\"", 0},
      {"redirect to a file",
       {FixtureAnswer::redirect("file:///etc/passwd")},
       "",
       302,
       "\"file\"",
       0},
      {"file url", {}, "file:///etc/passwd", 0, "\"file\"", 0},
  };
  for (const auto& c : cases) {
    server().setRoutes("/x", c.answers);
    const std::string url = c.url.empty() ? server().url("/x") : c.url;
    const HttpResponse got = httpGet(url);
    EXPECT_FALSE(got.complete) << c.name;
    EXPECT_EQ(c.status, got.status_code) << c.name << ": " << got.error;
    EXPECT_NE("", got.error) << c.name;
    EXPECT_NE(std::string::npos, got.error.find(c.errorHas)) << c.name << ": " << got.error;
    EXPECT_EQ(c.bodyBytes, got.text.size()) << c.name;
    std::ostringstream out;
    const HttpResponse downloaded = httpDownload(url, out);
    EXPECT_FALSE(downloaded.complete) << c.name;
    EXPECT_EQ(c.status, downloaded.status_code) << c.name << ": " << downloaded.error;
    EXPECT_NE("", downloaded.error) << c.name;
    EXPECT_EQ(c.bodyBytes, out.str().size()) << c.name;
  }
  const HttpResponse head = httpHead("file:///etc/passwd");
  EXPECT_EQ(0, head.status_code);
  EXPECT_FALSE(head.complete);
}

// The headers of an answer cut short stay readable beside the error.
TEST_F(HttpTransport, KeepsTheHeadersOfAnAnswerCutShort) {
  FixtureAnswer cut = FixtureAnswer::bytes(100000);
  cut.cutAfter = 30000;
  cut.headers = {{"X-Kind", "song"}};
  server().setRoute("/x", cut);
  std::ostringstream out;
  const HttpResponse r = httpDownload(server().url("/x"), out);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ("100000", headerOf(r, "Content-Length"));
  EXPECT_EQ("song", headerOf(r, "x-kind"));
}

TEST_F(HttpTransport, AbandonsAStalledAnswer) {
  const ScopedOverride stall(httpStallSeconds, 2);
  struct Case {
    std::string name;
    int delayMs;
    int stallMs;
    long status;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"silent before the status line", 8000, 0, 0, false},
      {"stalled mid-body", 0, 8000, 200, false},
      {"short pause mid-body", 0, 1000, 200, true},
  };
  for (const auto& c : cases) {
    FixtureAnswer answer = FixtureAnswer::bytes(4000);
    answer.delayMs = c.delayMs;
    answer.stallMs = c.stallMs;
    answer.stallAfter = 2;
    server().setRoute("/slow", answer);
    std::ostringstream out;
    const HttpResponse r = httpDownload(server().url("/slow"), out);
    EXPECT_EQ(c.status, r.status_code) << c.name << " " << r.error;
    EXPECT_EQ(c.complete, r.complete) << c.name;
    EXPECT_EQ(c.complete, r.error.empty()) << c.name << " " << r.error;
  }
}

TEST_F(HttpTransport, RunsRequestsOnSeveralThreadsAtOnce) {
  FixtureAnswer slow = FixtureAnswer::bytes(200000);
  slow.delayMs = 1500;
  server().setRoute("/p", slow);
  std::vector<HttpResponse> responses(8);
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < responses.size(); ++i) {
    threads.emplace_back([&, i] {
      std::ostringstream out;
      responses[i] = httpDownload(server().url("/p"), out);
      bodies[i] = out.str();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(200, responses[i].status_code) << i << " " << responses[i].error;
    EXPECT_TRUE(bodies[i] == fixturePattern(200000)) << i;
  }
  EXPECT_EQ(8, server().peakConcurrent());
}

// The three kinds of request on `url`; each returns the answer with the body it got in `text`.
struct RequestKind {
  std::string name;
  std::function<HttpResponse(const std::string& url)> send;
};
const std::vector<RequestKind>& requestKinds() {
  static const std::vector<RequestKind> kinds = {
      {"get", [](const std::string& url) { return httpGet(url); }},
      {"head", [](const std::string& url) { return httpHead(url); }},
      {"download",
       [](const std::string& url) {
         std::ostringstream out;
         HttpResponse r = httpDownload(url, out);
         r.text = out.str();
         return r;
       }},
  };
  return kinds;
}

FixtureAnswer keptOpen(FixtureAnswer answer) {
  answer.keepAliveMs = 5000;
  return answer;
}

TEST_F(HttpTransport, SendsLaterRequestsOnTheConnectionLeftOpen) {
  server().setRoute("/k", keptOpen(FixtureAnswer::text(200, "kept")));
  for (const RequestKind& kind : requestKinds()) {
    const HttpResponse r = kind.send(server().url("/k"));
    EXPECT_EQ(200, r.status_code) << kind.name;
    EXPECT_TRUE(r.complete) << kind.name << " " << r.error;
  }
  const auto requests = server().requests();
  ASSERT_EQ(3u, requests.size());
  for (const auto& r : requests) EXPECT_EQ(requests[0].connection, r.connection) << r.method;
}

TEST_F(HttpTransport, ReplacesAKeptConnectionThatTheServerClosed) {
  FixtureAnswer briefly = FixtureAnswer::text(200, "fresh");
  briefly.keepAliveMs = 200;
  FixtureAnswer hangUp;
  hangUp.hangUp = true;
  struct Case {
    std::string name;
    std::vector<FixtureAnswer> answers;
    int pauseMs;         // between the first and the second request
    size_t connections;  // that the server saw
  };
  const std::vector<Case> cases = {
      {"closed while idle", {briefly}, 600, 2},
      // The second request reaches the kept connection, which closes without an answer.
      {"closed at the next request",
       {keptOpen(FixtureAnswer::text(200, "fresh")), hangUp,
        keptOpen(FixtureAnswer::text(200, "fresh"))},
       0,
       2},
  };
  for (const auto& c : cases) {
    for (const RequestKind& kind : requestKinds()) {
      const std::string name = c.name + ", " + kind.name;
      server().reset();
      server().setRoutes("/c", c.answers);
      EXPECT_EQ(200, kind.send(server().url("/c")).status_code) << name;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      const HttpResponse r = kind.send(server().url("/c"));
      EXPECT_EQ(200, r.status_code) << name;
      EXPECT_TRUE(r.complete) << name << " " << r.error;
      EXPECT_EQ(kind.name == "head" ? "" : "fresh", r.text) << name;
      std::set<int> connections;
      for (const auto& r : server().requests()) connections.insert(r.connection);
      EXPECT_EQ(c.connections, connections.size()) << name;
    }
  }
}

// Each first answer leaves its connection open and then ends badly; the next request still gets
// its own answer.
TEST_F(HttpTransport, StartsCleanAfterAnAnswerThatEndedBadly) {
  const ScopedOverride stall(httpStallSeconds, 1);
  FixtureAnswer longer = FixtureAnswer::text(200, "0123456789abcdefghij");
  longer.contentLength = 4;  // the rest of the body is left on the connection
  FixtureAnswer cut = FixtureAnswer::bytes(100000);
  cut.cutAfter = 30000;
  FixtureAnswer stalled = FixtureAnswer::bytes(4000);
  stalled.stallMs = 4000;  // right after the headers
  struct Case {
    std::string name;
    FixtureAnswer first;
    long firstStatus;
    bool firstComplete;
  };
  const std::vector<Case> cases = {
      {"body longer than announced", longer, 200, true},
      {"body cut", cut, 200, false},
      {"stalled body", stalled, 200, false},
      {"error status", FixtureAnswer::text(404, "missing"), 404, true},
  };
  for (const auto& c : cases) {
    server().setRoutes("/b", {keptOpen(c.first), keptOpen(FixtureAnswer::text(200, "clean"))});
    std::ostringstream out;
    const HttpResponse first = httpDownload(server().url("/b"), out);
    EXPECT_EQ(c.firstStatus, first.status_code) << c.name;
    EXPECT_EQ(c.firstComplete, first.complete) << c.name;
    const HttpResponse next = httpGet(server().url("/b"));
    EXPECT_EQ(200, next.status_code) << c.name << " " << next.error;
    EXPECT_TRUE(next.complete) << c.name;
    EXPECT_EQ("clean", next.text) << c.name;
  }
}

// Every request so far, once `server` has recorded at least `atLeast` requests under `folder`
// and then nothing new for a while (10 s at most in all). The server records a request when it
// reads it, and a request that went out on a connection that the client then gave up is read
// only once the bytes sent before it are out: that may be well after the client had its answer
// on another connection. So each case of a test sends its requests under a folder of its own,
// where such a late request cannot count for a later case.
std::vector<FixtureRequest> settledRequests(const FixtureServer& server,
                                            const std::string& folder = "/",
                                            std::size_t atLeast = 0) {
  std::vector<FixtureRequest> last = server.requests();
  for (int i = 0, quiet = 0; i < 200 && quiet < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<FixtureRequest> now = server.requests();
    const std::size_t under = std::count_if(
        now.begin(), now.end(), [&](const auto& r) { return r.path.rfind(folder, 0) == 0; });
    quiet = under >= atLeast && now.size() == last.size() ? quiet + 1 : 0;
    last = std::move(now);
  }
  return last;
}

// The serial numbers of the connections that carried the requests under `folder` (a path
// ending in "/"), in order.
std::vector<int> connectionsOf(const std::vector<FixtureRequest>& requests,
                               const std::string& folder = "/") {
  std::vector<int> out;
  for (const auto& r : requests) {
    if (r.path.rfind(folder, 0) == 0) out.push_back(r.connection);
  }
  return out;
}

// Whether three requests went out as a first request and a second on its kept connection, and
// the second once more on a new connection. (A repeat may be recorded before the request it
// repeats: the server records each request when its connection's turn comes.)
bool keptThenNew(const std::vector<int>& connections) {
  const std::set<int> distinct(connections.begin(), connections.end());
  return connections.size() == 3 && distinct.size() == 2 &&
         std::count(connections.begin(), connections.end(), connections[0]) == 2;
}

// The first answer leaves its connection open and is followed by bytes outside it; the next
// request gets its own answer, whole and exact, never those bytes. Bytes waiting when it is made
// close the kept connection; bytes that arrive only after it went out there make it fail before
// any status line, and it is made once more, on a new connection. (Bytes that arrive after it
// went out and read as a whole answer cannot be told from its answer: no such case here.)
TEST_F(HttpTransport, NeverTakesBytesAfterAnAnswerForTheNextAnswer) {
  struct Case {
    std::string name;
    std::string stray;
    int delayMs;  // from the end of the first answer to the stray bytes
    int pauseMs;  // between the first and the second request
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong";
  const std::vector<Case> cases = {
      {"bytes at once", "junk", 0, 0},
      {"CR LF at once", "\r\n", 0, 0},
      {"bytes after the next request went out", "junk", 30, 0},
      {"CR LF after the next request went out", "\r\n", 30, 0},
      {"an answer waiting when the next request is made", answer, 30, 100},
      {"a body after a HEAD answer, waiting when the next request is made", "0123456789abcdefghij",
       30, 100},
  };
  std::vector<std::pair<std::string, std::string>> made;  // each row's name and folder
  for (const auto& c : cases) {
    for (const RequestKind& first : requestKinds()) {
      for (const RequestKind& next : requestKinds()) {
        const std::string name = c.name + ", " + first.name + " then " + next.name;
        const std::string folder = "/" + std::to_string(made.size()) + "/";
        made.emplace_back(name, folder);
        FixtureAnswer before = keptOpen(FixtureAnswer::text(200, "0123456789abcdefghij"));
        before.strayBytes = c.stray;
        before.strayDelayMs = c.delayMs;
        server().setRoutes(folder + "s", {before, keptOpen(FixtureAnswer::text(200, "right"))});
        const HttpResponse r1 = first.send(server().url(folder + "s"));
        EXPECT_TRUE(r1.completeOk()) << name << " " << r1.error;
        EXPECT_EQ(first.name == "head" ? "" : "0123456789abcdefghij", r1.text) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        const HttpResponse r2 = next.send(server().url(folder + "s"));
        EXPECT_TRUE(r2.completeOk()) << name << " " << r2.error;
        EXPECT_EQ(next.name == "head" ? "" : "right", r2.text) << name;
        EXPECT_EQ("5", headerOf(r2, "Content-Length")) << name;
      }
    }
  }
  const std::vector<FixtureRequest> requests = settledRequests(server());
  for (const auto& [name, folder] : made) {
    const std::vector<int> connections = connectionsOf(requests, folder);
    EXPECT_LE(2u, connections.size()) << name;
    EXPECT_GE(3u, connections.size()) << name;
    if (connections.size() == 3) {
      EXPECT_TRUE(keptThenNew(connections)) << name;
    }
  }
}

// Only a request that went out on a kept connection and got no status line back is made once
// more, and never a third time; one that was answered, even badly, or that got nothing within
// the stall limit, is not.
TEST_F(HttpTransport, RepeatsOnlyARequestWithoutAnyAnswerOnAKeptConnection) {
  const ScopedOverride stall(httpStallSeconds, 1);
  FixtureAnswer junkLater = keptOpen(FixtureAnswer::text(200, "first"));
  junkLater.strayBytes = "junk";
  junkLater.strayDelayMs = 200;
  FixtureAnswer cut = keptOpen(FixtureAnswer::bytes(100000));
  cut.cutAfter = 30000;
  FixtureAnswer silent = keptOpen(FixtureAnswer::text(200, "late"));
  silent.delayMs = 4000;
  FixtureAnswer hangUp;
  hangUp.hangUp = true;
  struct Case {
    std::string name;
    FixtureAnswer first;
    FixtureAnswer next;
    long status;      // of the next request's answer
    bool complete;    // of the next request's answer
    size_t requests;  // that the server saw
  };
  const std::vector<Case> cases = {
      {"junk instead of an answer", junkLater, keptOpen(FixtureAnswer::text(200, "next")), 200,
       true, 3},
      {"a body cut short", keptOpen(FixtureAnswer::text(200, "first")), cut, 200, false, 2},
      {"an error status", keptOpen(FixtureAnswer::text(200, "first")),
       keptOpen(FixtureAnswer::text(503, "busy")), 503, true, 2},
      {"no answer within the stall limit", keptOpen(FixtureAnswer::text(200, "first")), silent, 0,
       false, 2},
      // Made once more on a new connection, where the server hangs up again: that was the one
      // repeat, whoever made it.
      {"no answer on the kept connection nor on a new one",
       keptOpen(FixtureAnswer::text(200, "first")), hangUp, 0, false, 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = "/" + std::to_string(i) + "/";
    server().setRoutes(folder + "r", {c.first, c.next});
    ASSERT_TRUE(httpGet(server().url(folder + "r")).completeOk()) << c.name;
    std::ostringstream out;
    const HttpResponse r = httpDownload(server().url(folder + "r"), out);
    EXPECT_EQ(c.status, r.status_code) << c.name << " " << r.error;
    EXPECT_EQ(c.complete, r.complete) << c.name << " " << r.error;
    if (c.complete) {
      EXPECT_EQ(c.status == 200 ? "next" : "busy", out.str()) << c.name;
    }
    const std::vector<int> connections =
        connectionsOf(settledRequests(server(), folder, c.requests), folder);
    EXPECT_EQ(c.requests, connections.size()) << c.name;
    if (connections.size() == 2) {
      EXPECT_EQ(connections[0], connections[1]) << c.name;  // the kept connection
    } else if (connections.size() == 3) {
      EXPECT_TRUE(keptThenNew(connections)) << c.name;
    }
  }
}

// Each redirect answer is followed, a little later, by bytes outside it, so the request that
// follows it on the kept connection fails before any status line. The repeat gives each of its
// requests a new connection and gets the final answer.
TEST_F(HttpTransport, RepeatsARedirectedRequestWithANewConnectionForEachStep) {
  for (const RequestKind& kind : requestKinds()) {
    const std::string folder = "/" + kind.name + "/";
    FixtureAnswer moved = keptOpen(FixtureAnswer::redirect(folder + "t"));
    moved.strayBytes = "junk";
    moved.strayDelayMs = 30;
    server().setRoute(folder + "r", moved);
    server().setRoute(folder + "t", keptOpen(FixtureAnswer::text(200, "target")));
    const HttpResponse r = kind.send(server().url(folder + "r"));
    EXPECT_TRUE(r.completeOk()) << kind.name << " " << r.error;
    EXPECT_EQ(kind.name == "head" ? "" : "target", r.text) << kind.name;
    // "r" and "t" on one connection (or "r" alone, when the bytes came before "t" went out),
    // then "r" and "t" on a new connection each.
    const std::vector<int> connections =
        connectionsOf(settledRequests(server(), folder, 3), folder);
    EXPECT_LE(3u, connections.size()) << kind.name;
    EXPECT_GE(4u, connections.size()) << kind.name;
    EXPECT_EQ(3u, std::set<int>(connections.begin(), connections.end()).size()) << kind.name;
  }
}

// Eight workers, as in the file manager, each making a HEAD and a GET per file: a connection or
// TLS session that one request leaves is used by the next, whichever thread makes it.
TEST(HttpConnections, WorkersShareTheConnectionsAndTlsSessionsLeftOpen) {
  const std::string body = fixturePattern(20000);
  TempDir root;
  writeFile(root / "m.bin", body);
  writeFile(root / "first.bin", "");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    NginxServer nginx(root.path(), tls);
    ScopedEnv env("SSL_CERT_FILE", tls ? std::optional(nginx.caFile().string()) : std::nullopt);
    const std::string url = nginx.baseUrl() + "m.bin";
    // Alone, before the workers: its TLS session is there for them all.
    ASSERT_EQ(200, httpHead(nginx.baseUrl() + "first.bin").status_code);
    const int workers = 8, files = 25;
    std::vector<int> good(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < files; ++i) {
          std::ostringstream out;
          good[w] += httpHead(url).status_code == 200 &&
                     httpDownload(url, out).status_code == 200 && out.str() == body;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::vector<int>(workers, files), good);

    const auto requests = nginx.requests();
    ASSERT_EQ(2u * workers * files + 1, requests.size());
    // nginx logs each request once its answer is out, so the log need not list the first
    // request first.
    std::set<long long> connections, handshakesInFull, first;
    for (const auto& r : requests) {
      connections.insert(r.connection);
      if (tls && !r.tlsSessionResumed) handshakesInFull.insert(r.connection);
      if (r.uri == "/first.bin") first.insert(r.connection);
    }
    EXPECT_LE(connections.size(), static_cast<size_t>(workers));
    ASSERT_EQ(1u, first.size());
    if (tls) {
      EXPECT_EQ(first, handshakesInFull);
    }
  }
}

TEST(HttpTls, TrustsTheAuthorityNamedBySslCertFile) {
  TempDir root;
  writeFile(root / "v.json", "{\"version\":\"1\"}");
  NginxServer nginx(root.path(), true);
  {
    ScopedEnv env("SSL_CERT_FILE", nginx.caFile().string());
    const HttpResponse r = httpGet(nginx.baseUrl() + "v.json");
    EXPECT_EQ(200, r.status_code) << r.error;
    EXPECT_EQ("{\"version\":\"1\"}", r.text);
  }
  ScopedEnv env("SSL_CERT_FILE", std::nullopt);
  const HttpResponse r = httpGet(nginx.baseUrl() + "v.json");
  EXPECT_EQ(0, r.status_code);
  EXPECT_FALSE(r.complete);
  EXPECT_NE("", r.error);
}

}  // namespace
