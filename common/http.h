// HTTP requests of both programs. Every request connects within 30 s, is abandoned when less
// than 1 byte/s arrives for 60 s, follows up to 10 redirects, speaks only http and https
// (redirects included) and always verifies TLS certificates, against the file named by the
// environment variable SSL_CERT_FILE when it is set. A document (`httpGet`) may come compressed
// and is returned unpacked; a HEAD and a download ask for the identity coding alone
// ("Accept-Encoding: identity") and unpack nothing, so a file holds the bytes that the server
// sends, the ones its Content-Length counts.
// Each call has a session to itself for its duration, so requests may run on several threads at
// once. Connections stay open after a request and a later request to the same server may go out
// on one of them (one that the server has closed meanwhile is replaced); name lookups and TLS
// sessions are shared by all requests of the process. Bytes waiting on a kept connection outside
// any answer close it before a request would go out on it, so they are never read as an answer.
// A request that went out on a kept connection and failed before any status line came back (the
// server closed or reset the connection, or sent something that is no HTTP answer) is made once
// more, on a new connection; the caller sees only the answer to that repeat.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Header names compare in any case; a header that comes twice keeps its last value.
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;
using HttpParameters = std::vector<std::pair<std::string, std::string>>;

// The answer to one request, as far as it arrived. `complete` tells whether the transfer ended
// cleanly; when it did not (no answer, a connection broken or a body cut short, a stall, too
// many redirects, a redirect to another scheme, a TLS failure, a header that cannot be sent),
// `error` gives the reason, while `status_code`, `header` and `text` keep what arrived before
// the failure: a body cut short after "200" reports 200 with `complete` false. A caller that
// needs the whole answer tests `complete` as well as the status (`completeOk`).
struct HttpResponse {
  long status_code = 0;   // status of the last answer received (redirects followed); 0: none
  std::string text;       // body, for `httpGet` only
  HttpHeaders header;     // headers of the last answer received, names in any case
  std::string error;      // transport error text when `complete` is false
  bool complete = false;  // the transfer ended cleanly: the whole answer arrived

  // A whole answer with status 200: what every request but the media GET asks for.
  bool completeOk() const { return complete && status_code == 200; }
};

// GET `url` with `parameters` appended as an URL-encoded query in their order (after "?", or
// "&" when `url` holds a query already) and `headers` sent as "Name: value"; the body is
// returned in `text`, unpacked when it came gzip- or deflate-compressed. A header name or value
// holding a line break is not sent: status 0 and `complete` false.
// Throws std::runtime_error when no session can be created or set up.
HttpResponse httpGet(const std::string& url, const HttpParameters& parameters = {},
                     const HttpHeaders& headers = {});

// HEAD `url`, asking for the identity coding alone: the Content-Length announced is the one a
// download gets. Returns the status and the headers. Throws std::runtime_error when no session can
// be created or set up.
HttpResponse httpHead(const std::string& url);

// GET `url` and stream the body, whatever the status, into `out` as it arrives; the body is
// never held whole in memory. Only the identity coding is asked for, and a body sent with a
// Content-Encoding all the same is written as it came, never unpacked. A failed `out` loses the
// bytes but the transfer goes on. When the transfer fails, what arrived before stays written, and
// the status of an answer that had begun is still reported. The exception mask of `out` is off
// during the transfer and restored afterwards (which throws std::ios_base::failure if `out` failed
// and its mask asks for it). Throws std::runtime_error when no session can be created or set up.
HttpResponse httpDownload(const std::string& url, std::ostream& out);

// Network limits, read at the start of each request; tests may shorten them.
extern long httpConnectTimeoutSeconds;  // 30
extern long httpStallSeconds;           // 60: abort when under 1 byte/s for this long
