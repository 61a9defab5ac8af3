#include "update/versions.h"

#include <fstream>
#include <memory>

#include "common/file_read.h"
#include "common/http.h"
#include "common/logger.h"

namespace {

// `text` as a JSON string, quotes included: only the characters that must be escaped are.
std::string asJsonString(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (code < 0x20) {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Json::Value readConfigDocument(const std::filesystem::path& path) {
  logm("Lendo arquivo " + path.string() + " ...");
  std::ifstream in;
  if (!openFileForReading(in, path)) logAndThrow("Erro abrindo config.json");
  Json::Value root;
  in >> root;
  return root;
}

Json::Value fetchVersionsFile(const std::string& url) {
  const HttpResponse response = httpGet(url);
  if (!response.completeOk()) logAndThrow("Erro conectando a " + url);
  logm("Lendo " + url);

  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const char* begin = response.text.data();
  if (!reader->parse(begin, begin + response.text.size(), &root, &errors)) {
    logAndThrow("Erro lendo tundrix_versions.json");
  }
  return root;
}

bool isSafeInJsonString(std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

bool acceptRemoteVersion(const std::string& version) {
  if (isSafeInJsonString(version)) return true;
  logm("Versao remota invalida: " + asJsonString(version));
  return false;
}
