/*
 * Starts an nginx child on a free loopback port, with a configuration written into a temporary
 * folder and, for https, a CA and server certificate made by openssl. The constructor tries up to
 * five ports. It returns only once the pid file exists and the port accepts a connection, and
 * throws otherwise. Requests are read back from an access log whose format and parser must name
 * the same six fields in the same order.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

bool canConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void runOrThrow(const std::vector<std::string>& argv) {
  const RunResult r = runProgram(argv);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads. The socket
// closes at once, so another process may take the port first; the constructor's retries cover
// that.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

void NginxServer::makeCertificates() {
  const std::string d = dir_.path().string();
  runOrThrow({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
              "-subj", "/CN=Sorvo Test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
  runOrThrow({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
              "-keyout", d + "/server.key", "-out", d + "/server.csr"});
  writeFile(dir_ / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  runOrThrow({"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
              "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext",
              "-out", d + "/server.pem"});
}

NginxServer::NginxServer(const std::filesystem::path& root, bool tls, long bytesPerSecond,
                         NginxGzip gzip)
    : root_(root), tls_(tls) {
  if (tls_) makeCertificates();
  const std::string d = dir_.path().string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    std::ostringstream conf;
    // Started as root, nginx otherwise switches its workers to another user; this keeps them root.
    if (geteuid() == 0) conf << "user root root;\n";
    // The brief format writes six space-separated fields in the order readAccessLog reads them.
    // Pid, logs and every temporary path point into the test folder.
    conf << "daemon off;\nworker_processes 2;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format brief '$request_method $uri $status $connection $connection_requests "
            "$ssl_session_reused';\n"
         << "  access_log " << d << "/access.log brief;\n"
         << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n";
    if (tls_) {
      conf << "    ssl_certificate " << d << "/server.pem;\n"
           << "    ssl_certificate_key " << d << "/server.key;\n"
           << "    ssl_session_cache shared:tls:1m;\n";
    }
    if (bytesPerSecond > 0) {
      // Small buffers: the rate then holds within small files too, not only past the first one.
      conf << "    limit_rate " << bytesPerSecond << ";\n    output_buffers 1 4k;\n";
    }
    if (gzip == NginxGzip::WhenOffered) {
      // gzip_types * and a minimum length of 1 compress every non-empty answer of any type.
      conf << "    gzip on;\n    gzip_types *;\n    gzip_min_length 1;\n";
    } else if (gzip == NginxGzip::Stored) {
      // "always" sends X.gz whenever it exists, without looking at the client's Accept-Encoding.
      conf << "    gzip_static always;\n";
    }
    conf << "    root " << root_.string() << ";\n  }\n}\n";
    writeFile(dir_ / "nginx.conf", conf.str());

    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, RunOptions{},
        dir_ / "stderr.log");
    // nginx writes its pid file only once it listens on the port: until then a connection may
    // reach another server that took the port after freeLoopbackPort gave it out.
    for (int i = 0; i < 500 && process_->running(); ++i) {
      if (std::filesystem::exists(dir_ / "nginx.pid") && canConnect(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.reset();  // port taken or start failed: try another port
  }
  throw std::runtime_error("nginx did not start: " + readFile(dir_ / "stderr.log"));
}

// SIGTERM lets nginx stop its workers. wait reaps it, so the ChildProcess destructor sends no
// SIGKILL.
NginxServer::~NginxServer() {
  if (process_) {
    process_->kill(SIGTERM);
    process_->wait();
  }
}

// https uses the name localhost to match the certificate; http uses the bare address.
std::string NginxServer::baseUrl() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

namespace {

// Reads six whitespace-separated fields per request and stops at end of file or at the first line
// that does not parse. A missing file gives an empty list.
std::vector<NginxRequest> readAccessLog(const std::filesystem::path& path) {
  std::vector<NginxRequest> out;
  std::ifstream in(path);
  NginxRequest r;
  std::string reused;
  while (in >> r.method >> r.uri >> r.status >> r.connection >> r.connectionRequests >> reused) {
    r.tlsSessionResumed = reused == "r";
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<NginxRequest> NginxServer::requests() const {
  // nginx logs a request after its answer has gone out, so a client can be faster than the
  // log line: read until the log has stopped growing for a moment.
  auto last = readAccessLog(dir_ / "access.log");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto now = readAccessLog(dir_ / "access.log");
    // i >= 1 skips the first comparison, so the wait is at least 50 ms: it returns once two reads
    // 25 ms apart agree. After 20 reads (about 0.5 s) it returns the last one.
    if (now.size() == last.size() && i >= 1) return now;
    last = std::move(now);
  }
  return last;
}

void NginxServer::clearRequests() { std::ofstream(dir_ / "access.log", std::ios::trunc); }

// gzip replaces `file` with `file`.gz. -n leaves the name and time stamp out, so the bytes depend
// only on the content.
std::string storeCompressed(const std::filesystem::path& file) {
  const RunResult gzip = runProgram({"/bin/gzip", "-n", "-9", file.string()});
  if (gzip.exitCode != 0) throw std::runtime_error("gzip failed: " + gzip.output);
  std::filesystem::path compressed = file;
  compressed += ".gz";
  return readFile(compressed);
}
