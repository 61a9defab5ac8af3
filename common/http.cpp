#include "common/http.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// Whether the connection that `session` kept from its last request can be read from at once.
bool hasBytesWaiting(CURL* session) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(session, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return false;
  }
  pollfd wait{socket, POLLIN, 0};
  return poll(&wait, 1, 0) != 0;
}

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

  // Static destruction runs after the last request: the program joins its workers first.
  ~SessionPool() {
    for (CURL* session : idle_) curl_easy_cleanup(session);
  }

  // An idle session with every option at its default, or a new one; nullptr when none can be
  // created.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* session = idle_.back();
        idle_.pop_back();
        return session;
      }
    }
    CURL* session = curl_easy_init();
    if (session != nullptr && curl_easy_setopt(session, CURLOPT_SHARE, share_.get()) != CURLE_OK) {
      curl_easy_cleanup(session);
      return nullptr;
    }
    return session;
  }

  // Takes `session` back after its request, its options reset. It is closed instead when enough
  // are idle, or when its kept connection has bytes waiting already: the server's close, or the
  // rest of an answer longer than it announced, which a later request would take for its answer.
  void give(CURL* session) {
    if (!hasBytesWaiting(session)) {
      curl_easy_reset(session);
      std::lock_guard lock(mutex_);
      if (idle_.size() < kKeptSessions) {
        idle_.push_back(session);
        return;
      }
    }
    curl_easy_cleanup(session);
  }

 private:
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;  // the most recently used last
};

// Made after curl_global_init, so that it goes before the library's own clean-up at exit.
SessionPool& sessionPool() {
  httpGlobalInit();
  static SessionPool pool;
  return pool;
}

struct GiveBack {
  void operator()(CURL* session) const { sessionPool().give(session); }
};
using Session = std::unique_ptr<CURL, GiveBack>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One request in progress: the handle, curl's error text and the answer being filled.
struct Transfer {
  Session session;
  char error[CURL_ERROR_SIZE] = {};
  HttpResponse response;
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
  auto& headers = static_cast<Transfer*>(user)->response.header;
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    headers[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t onBodyText(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<Transfer*>(user)->response.text.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // a body too large for memory fails the transfer
  }
  return size * count;
}

// The stream's exceptions are off for the transfer, so a failed stream only drops the bytes.
size_t onBodyStream(char* data, size_t size, size_t count, void* user) {
  auto& out = *static_cast<std::ostream*>(user);
  if (out) out.write(data, static_cast<std::streamsize>(size * count));
  return size * count;
}

// A new session for `url` with the limits that every request shares.
std::unique_ptr<Transfer> newTransfer(const std::string& url) {
  auto t = std::make_unique<Transfer>();
  t->session.reset(sessionPool().take());
  if (!t->session) throw std::runtime_error("Erro ao criar a sessao HTTP para " + url);
  CURL* s = t->session.get();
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
  setOption(curl_easy_setopt(s, CURLOPT_ACCEPT_ENCODING, ""));
  // libcurl takes its built-in certificate bundle before the TLS library's own defaults, so the
  // usual override of the environment is applied here.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    setOption(curl_easy_setopt(s, CURLOPT_CAINFO, caFile));
  }
  setOption(curl_easy_setopt(s, CURLOPT_HEADERFUNCTION, &onHeader));
  setOption(curl_easy_setopt(s, CURLOPT_HEADERDATA, t.get()));
  return t;
}

// Runs the transfer. The answer keeps what arrived even when the transfer fails, with the
// reason beside it.
HttpResponse perform(Transfer& t) {
  const CURLcode code = curl_easy_perform(t.session.get());
  // The status of the last answer received, kept by curl also when the transfer failed later.
  curl_easy_getinfo(t.session.get(), CURLINFO_RESPONSE_CODE, &t.response.status_code);
  t.response.complete = code == CURLE_OK;
  if (!t.response.complete) {
    t.response.error = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
  }
  return std::move(t.response);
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

  auto t = newTransfer(url);
  CURL* s = t->session.get();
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
  setOption(curl_easy_setopt(s, CURLOPT_WRITEFUNCTION, &onBodyText));
  setOption(curl_easy_setopt(s, CURLOPT_WRITEDATA, t.get()));
  return perform(*t);
}

HttpResponse httpHead(const std::string& url) {
  auto t = newTransfer(url);
  setOption(curl_easy_setopt(t->session.get(), CURLOPT_NOBODY, 1L));
  return perform(*t);
}

HttpResponse httpDownload(const std::string& url, std::ostream& out) {
  auto t = newTransfer(url);
  setOption(curl_easy_setopt(t->session.get(), CURLOPT_WRITEFUNCTION, &onBodyStream));
  setOption(curl_easy_setopt(t->session.get(), CURLOPT_WRITEDATA, &out));
  const std::ios_base::iostate mask = out.exceptions();
  out.exceptions(std::ios_base::goodbit);
  HttpResponse response = perform(*t);
  out.exceptions(mask);
  return response;
}
