// Test helper: Debian's nginx serving a folder on 127.0.0.1 as the object storage, over http or
// over https with a certificate authority made for the test and resumable TLS sessions. Started
// in the foreground as a child, with its own configuration, pid file and temporary folders;
// stopped by its own id.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

struct NginxRequest {
  std::string method;
  std::string uri;  // path without the query
  int status = 0;
  long long connection = 0;        // serial number of the connection that carried the request
  int connectionRequests = 0;      // 1 for the first request on its connection, then 2, ...
  bool tlsSessionResumed = false;  // https: its connection resumed an earlier TLS session
};

// How the server compresses the files it serves.
enum class NginxGzip {
  Off,          // every file as it is
  WhenOffered,  // every file gzip-compressed for a client that offers gzip (HEAD: no length)
  Stored,       // a file X held only as X.gz is sent as X.gz's bytes with "Content-Encoding:
                // gzip", whatever the client asks, as a storage does for an object kept so
};

class NginxServer {
 public:
  // Serves `root` on a free port of 127.0.0.1; with `tls`, over https with a fresh CA. A
  // `bytesPerSecond` above 0 slows every answer's body to that rate per connection, sent in
  // small pieces, so that a client can be caught in the middle of a body. `gzip` says how
  // files are compressed.
  explicit NginxServer(const std::filesystem::path& root, bool tls = false, long bytesPerSecond = 0,
                       NginxGzip gzip = NginxGzip::Off);
  ~NginxServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" or "https://localhost:<port>/".
  std::string baseUrl() const;
  // PEM file of the test certificate authority (https only); point SSL_CERT_FILE at it.
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
  // Requests logged so far, in order.
  std::vector<NginxRequest> requests() const;
  void clearRequests();

 private:
  void makeCertificates();
  TempDir dir_;
  std::filesystem::path root_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Replaces `file` with `file`.gz, its gzip form, as NginxGzip::Stored serves it under the name
// of `file`; returns the bytes of `file`.gz. Throws std::runtime_error when gzip fails.
std::string storeCompressed(const std::filesystem::path& file);

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
