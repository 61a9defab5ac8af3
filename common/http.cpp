#include "common/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

long httpConnectTimeoutSeconds = 30;
long httpStallSeconds = 60;

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

namespace {

// Prepares the transport once per process; later calls do nothing. Thread-safe; every request
// calls it through the session pool. Throws std::runtime_error when the transport cannot be
// prepared.
void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw std::runtime_error(std::string("Erro ao iniciar o HTTP: ") + curl_easy_strerror(code));
    }
  });
}

// Idle sessions kept at most: the file manager's eight download workers and the main thread
// each hold one during a request, with room to spare.
constexpr std::size_t kKeptSessions = 16;

// One lock per kind of data that the sessions share; libcurl takes the lock of a kind for each
// use of that data and never holds it across a transfer.
std::mutex shareLocks[CURL_LOCK_DATA_LAST];

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShared(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

// Whether `socket` can be read from at once: bytes, the server's close or an error wait on it.
bool hasBytesWaiting(curl_socket_t socket) {
  pollfd wait{socket, POLLIN, 0};
  return poll(&wait, 1, 0) != 0;
}

// One libcurl handle, which keeps the connections of its earlier requests open, and the sockets
// of those connections. The handle is closed, and its connections with it, on destruction.
struct Session {
  CURL* handle = nullptr;
  // The sockets that libcurl opened for the handle and has not closed yet, each with whether a
  // request went out on it.
  std::map<curl_socket_t, bool> sockets;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  // Whether one of the kept connections has bytes waiting: the server's close, or bytes outside
  // any answer, which a later request would take for the start of its own answer.
  bool hasBytesWaiting() const {
    for (const auto& [socket, used] : sockets) {
      if (::hasBytesWaiting(socket)) return true;
    }
    return false;
  }
};

// The sessions of the process. A session keeps the connections of its earlier requests open, so
// a later request to the same server goes out on one of them; libcurl replaces a kept connection
// that the server has closed. A session serves one request at a time: a request takes an idle
// session, or a new one, and gives it back when done. Name lookups and TLS sessions are shared
// by all sessions. (libcurl's shared connection cache is not safe for transfers on several
// threads at once, hence one cache per session.)
class SessionPool {
 public:
  SessionPool() : share_(curl_share_init(), &curl_share_cleanup) {
    CURLSH* s = share_.get();
    if (s == nullptr || curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &lockShared) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &unlockShared) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      throw std::runtime_error("Erro ao iniciar o HTTP: dados compartilhados");
    }
  }

  // An idle session with every option at its default, or a new one; nullptr when none can be
  // created. An idle session whose connections have bytes waiting meanwhile is closed instead.
  std::unique_ptr<Session> take() {
    std::vector<std::unique_ptr<Session>> closing;  // closed outside the lock
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty()) {
        std::unique_ptr<Session> session = std::move(idle_.back());
        idle_.pop_back();
        if (!session->hasBytesWaiting()) return session;
        closing.push_back(std::move(session));
      }
    }
    return fresh();
  }

  // A new session, with no connection yet; nullptr when none can be created.
  std::unique_ptr<Session> fresh() {
    auto session = std::make_unique<Session>();
    session->handle = curl_easy_init();
    if (session->handle == nullptr ||
        curl_easy_setopt(session->handle, CURLOPT_SHARE, share_.get()) != CURLE_OK) {
      return nullptr;
    }
    return session;
  }

  // Takes `session` back after its request, its options reset. It is closed instead when enough
  // are idle, or when one of its kept connections has bytes waiting already.
  void give(Session* session) {
    std::unique_ptr<Session> owned(session);
    if (owned->hasBytesWaiting()) return;
    curl_easy_reset(owned->handle);
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptSessions) idle_.push_back(std::move(owned));
  }

 private:
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share_;
  std::mutex mutex_;
  // The most recently used last. Static destruction closes them after the last request (the
  // program joins its workers first), before the shared data that they use.
  std::vector<std::unique_ptr<Session>> idle_;
};

// Made after curl_global_init, so that it goes before the library's own clean-up at exit.
SessionPool& sessionPool() {
  httpGlobalInit();
  static SessionPool pool;
  return pool;
}

struct GiveBack {
  void operator()(Session* session) const { sessionPool().give(session); }
};
using SessionLease = std::unique_ptr<Session, GiveBack>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One request in progress: the session, curl's error text, the answer being filled, and what
// tells whether it may be made once more.
struct Transfer {
  SessionLease session;
  char error[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  std::ostream* out = nullptr;  // where `httpDownload` streams the body
  // Of the request that went out last (a redirect makes several): whether it went out on a
  // connection that an earlier request had used, and whether a status line came back to it.
  bool reusedConnection = false;
  bool statusLine = false;
  bool bytesWaiting = false;         // refused before it went out: its kept connection had bytes
  unsigned long long bodyBytes = 0;  // body bytes handed on, over all requests
};

void setOption(CURLcode code) {
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string("Erro ao configurar a sessao HTTP: ") +
                             curl_easy_strerror(code));
  }
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Header lines of every answer pass here, redirects included; a status line starts a new answer,
// so only the headers of the last one stay.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t.response.header.clear();
    t.statusLine = true;
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    t.response.header[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t onBodyText(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  t.bodyBytes += size * count;
  try {
    t.response.text.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // a body too large for memory fails the transfer
  }
  return size * count;
}

// The stream's exceptions are off for the transfer, so a failed stream only drops the bytes.
size_t onBodyStream(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  t.bodyBytes += size * count;
  if (*t.out) t.out->write(data, static_cast<std::streamsize>(size * count));
  return size * count;
}

// libcurl opened `socket` for a connection of the session `user`.
int onSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
  try {
    static_cast<Session*>(user)->sockets[socket] = false;
  } catch (const std::bad_alloc&) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// libcurl is done with `socket`, a connection of the session `user`.
int onSocketClosing(void* user, curl_socket_t socket) {
  static_cast<Session*>(user)->sockets.erase(socket);
  return close(socket);
}

// "address:port" of a socket address; empty for other families.
std::string endpointOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin6_port));
  }
  return "";
}

// Whether `socket` joins `local` to `remote` ("address:port" each).
bool joins(curl_socket_t socket, const std::string& local, const std::string& remote) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mineSize = sizeof mine, theirsSize = sizeof theirs;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&mine), &mineSize) == 0 &&
         getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) == 0 &&
         endpointOf(mine) == local && endpointOf(theirs) == remote;
}

// Called by libcurl with the connection chosen for a request, just before the request goes out
// on it. A connection that carried an earlier request and has bytes waiting is not used: the
// request is refused, to be made once more on a new connection.
int beforeRequest(void* user, char* remoteIp, char* localIp, int remotePort, int localPort) {
  Transfer& t = *static_cast<Transfer*>(user);
  t.reusedConnection = false;
  t.statusLine = false;
  try {
    const std::string local = std::string(localIp) + ":" + std::to_string(localPort);
    const std::string remote = std::string(remoteIp) + ":" + std::to_string(remotePort);
    for (auto& [socket, used] : t.session->sockets) {
      if (!joins(socket, local, remote)) continue;
      t.reusedConnection = used;
      used = true;
      if (t.reusedConnection && hasBytesWaiting(socket)) {
        t.bytesWaiting = true;
        return CURL_PREREQFUNC_ABORT;
      }
      break;
    }
  } catch (const std::bad_alloc&) {
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Whether the failed transfer `t`, ended by `code`, may be made once more on a new connection:
// its last request was refused for bytes waiting on its kept connection, or went out on a kept
// connection that the server closed, reset or answered with something that is no HTTP answer,
// before any status line came back and before any body was handed on.
bool mayRepeat(const Transfer& t, CURLcode code) {
  if (t.bytesWaiting) return true;
  if (!t.reusedConnection || t.statusLine || t.bodyBytes > 0) return false;
  switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// A transfer of `url` on `session` with the limits that every request shares.
std::unique_ptr<Transfer> newTransfer(const std::string& url, std::unique_ptr<Session> session) {
  auto t = std::make_unique<Transfer>();
  t->session.reset(session.release());
  if (!t->session) throw std::runtime_error("Erro ao criar a sessao HTTP para " + url);
  CURL* s = t->session->handle;
  setOption(curl_easy_setopt(s, CURLOPT_URL, url.c_str()));
  setOption(curl_easy_setopt(s, CURLOPT_ERRORBUFFER, t->error));
  setOption(curl_easy_setopt(s, CURLOPT_NOSIGNAL, 1L));
  setOption(curl_easy_setopt(s, CURLOPT_CONNECTTIMEOUT, httpConnectTimeoutSeconds));
  setOption(curl_easy_setopt(s, CURLOPT_LOW_SPEED_LIMIT, 1L));
  setOption(curl_easy_setopt(s, CURLOPT_LOW_SPEED_TIME, httpStallSeconds));
#if LIBCURL_VERSION_NUM >= 0x075500
  setOption(curl_easy_setopt(s, CURLOPT_PROTOCOLS_STR, "http,https"));
  setOption(curl_easy_setopt(s, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
#else
  setOption(curl_easy_setopt(s, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
  setOption(curl_easy_setopt(s, CURLOPT_REDIR_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
#endif
  setOption(curl_easy_setopt(s, CURLOPT_FOLLOWLOCATION, 1L));
  setOption(curl_easy_setopt(s, CURLOPT_MAXREDIRS, 10L));
  setOption(curl_easy_setopt(s, CURLOPT_SSL_VERIFYPEER, 1L));
  setOption(curl_easy_setopt(s, CURLOPT_SSL_VERIFYHOST, 2L));
  // libcurl takes its built-in certificate bundle before the TLS library's own defaults, so the
  // usual override of the environment is applied here.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    setOption(curl_easy_setopt(s, CURLOPT_CAINFO, caFile));
  }
  setOption(curl_easy_setopt(s, CURLOPT_HEADERFUNCTION, &onHeader));
  setOption(curl_easy_setopt(s, CURLOPT_HEADERDATA, t.get()));
  setOption(curl_easy_setopt(s, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened));
  setOption(curl_easy_setopt(s, CURLOPT_SOCKOPTDATA, t->session.get()));
  setOption(curl_easy_setopt(s, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing));
  setOption(curl_easy_setopt(s, CURLOPT_CLOSESOCKETDATA, t->session.get()));
  setOption(curl_easy_setopt(s, CURLOPT_PREREQFUNCTION, &beforeRequest));
  setOption(curl_easy_setopt(s, CURLOPT_PREREQDATA, t.get()));
  return t;
}

// Sets the options of one kind of request on a transfer.
using Preparation = std::function<void(Transfer&)>;

// Makes the request that `prepare` sets up on `url`, on a kept connection when there is one.
// When that fails before any answer began (see `mayRepeat`), its session is closed and the
// request is made once more on a new session, where each request of the repeat (a redirect
// makes several) has a new connection to itself, closed after its answer: no bytes left by an
// earlier answer can reach it. The answer keeps what arrived even when the transfer fails, with
// the reason beside it.
HttpResponse perform(const std::string& url, const Preparation& prepare) {
  std::unique_ptr<Transfer> t = newTransfer(url, sessionPool().take());
  prepare(*t);
  CURLcode code = curl_easy_perform(t->session->handle);
  if (code != CURLE_OK && mayRepeat(*t, code)) {
    delete t->session.release();  // closed with its connections, never given back
    t = newTransfer(url, sessionPool().fresh());
    prepare(*t);
    setOption(curl_easy_setopt(t->session->handle, CURLOPT_FORBID_REUSE, 1L));
    code = curl_easy_perform(t->session->handle);
  }
  // The status of the last answer received, kept by curl also when the transfer failed later.
  curl_easy_getinfo(t->session->handle, CURLINFO_RESPONSE_CODE, &t->response.status_code);
  t->response.complete = code == CURLE_OK;
  if (!t->response.complete) {
    t->response.error = t->error[0] != '\0' ? t->error : curl_easy_strerror(code);
  }
  return std::move(t->response);
}

// For a request about a file or into one: "Accept-Encoding: identity" goes out (a request
// without the header would accept any coding), and a body that comes with a Content-Encoding all
// the same is handed on as it came.
void takeTheBytesAsSent(CURL* session) {
  setOption(curl_easy_setopt(session, CURLOPT_ACCEPT_ENCODING, "identity"));
  setOption(curl_easy_setopt(session, CURLOPT_HTTP_CONTENT_DECODING, 0L));
}

HttpResponse refused(const std::string& error) {
  HttpResponse response;
  response.error = error;
  return response;
}

}  // namespace

HttpResponse httpGet(const std::string& url, const HttpParameters& parameters,
                     const HttpHeaders& headers) {
  HeaderList list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    // A line break would smuggle further headers into the request; the value is not shown
    // because it may be a credential.
    if (name.empty() || (name + value).find_first_of("\r\n") != std::string::npos) {
      return refused("Cabecalho HTTP invalido: " + name);
    }
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  }

  return perform(url, [&](Transfer& t) {
    CURL* s = t.session->handle;
    std::string full = url;
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : parameters) {
      for (const std::string* part : {&name, &value}) {
        const std::unique_ptr<char, decltype(&curl_free)> escaped(
            curl_easy_escape(s, part->data(), static_cast<int>(part->size())), &curl_free);
        if (!escaped) throw std::bad_alloc();
        full += separator;
        full += escaped.get();
        separator = '=';
      }
      separator = '&';
    }
    setOption(curl_easy_setopt(s, CURLOPT_URL, full.c_str()));
    setOption(curl_easy_setopt(s, CURLOPT_HTTPHEADER, list.get()));
    setOption(curl_easy_setopt(s, CURLOPT_ACCEPT_ENCODING, ""));  // every encoding curl unpacks
    setOption(curl_easy_setopt(s, CURLOPT_WRITEFUNCTION, &onBodyText));
    setOption(curl_easy_setopt(s, CURLOPT_WRITEDATA, &t));
  });
}

HttpResponse httpHead(const std::string& url) {
  return perform(url, [](Transfer& t) {
    takeTheBytesAsSent(t.session->handle);
    setOption(curl_easy_setopt(t.session->handle, CURLOPT_NOBODY, 1L));
  });
}

HttpResponse httpDownload(const std::string& url, std::ostream& out) {
  const std::ios_base::iostate mask = out.exceptions();
  out.exceptions(std::ios_base::goodbit);
  HttpResponse response;
  try {
    response = perform(url, [&](Transfer& t) {
      t.out = &out;
      takeTheBytesAsSent(t.session->handle);
      setOption(curl_easy_setopt(t.session->handle, CURLOPT_WRITEFUNCTION, &onBodyStream));
      setOption(curl_easy_setopt(t.session->handle, CURLOPT_WRITEDATA, &t));
    });
  } catch (const std::exception&) {
    out.exceptions(mask);  // a session that cannot be set up for the repeat
    throw;
  }
  out.exceptions(mask);
  return response;
}
