#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

long httpConnectTimeoutSeconds = 30;
long httpStallSeconds = 60;

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw std::runtime_error(std::string("Erro ao iniciar o HTTP: ") + curl_easy_strerror(code));
    }
  });
}

namespace {

using Session = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One request in progress: the handle, curl's error text and the answer being filled.
struct Transfer {
  Session session{nullptr, &curl_easy_cleanup};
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
  httpGlobalInit();
  auto t = std::make_unique<Transfer>();
  t->session.reset(curl_easy_init());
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
