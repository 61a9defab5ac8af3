#include "update/refresh.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/file_read.h"
#include "common/http.h"
#include "common/logger.h"
#include "common/utils.h"
#include "update/install.h"
#include "update/package.h"
#include "update/update_settings.h"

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

bool acceptRemoteVersion(const std::string& version) {
  for (const char c : version) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      logm("Versao remota invalida: " + asJsonString(version));
      return false;
    }
  }
  return true;
}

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
  if (!response.complete || response.status_code != 200) logAndThrow("Erro conectando a " + url);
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

void readLanguageArchitectureAndLocalVersions(std::filesystem::path dir, std::string& language,
                                              std::string& version, std::string& architecture) {
  const Json::Value root = readConfigDocument(dir / "config.json");
  const Json::Value& config = root;
  language = config["language"].asString();
  version = config["version_q9"].asString();
  if (version.find("ia32") != std::string::npos) architecture = "ia32";
}

void hasNewRemoteVersions(std::string url, bool& newQ9) {
  newQ9 = false;
  const Json::Value root = fetchVersionsFile(url);
  const Json::Value& versions = root;
  remoteVersionQ9 = versions["version_q9"].asString();
  logm("Remote updateq9 Version: " + remoteVersionQ9);
  for (const Json::Value& entry : versions["upgrade_q9"]) {
    if (localVersionQ9.find(entry.asString()) != std::string::npos) {
      if (acceptRemoteVersion(remoteVersionQ9)) {
        logm("Versao updateq9 Mais Recente Encontrada, " + remoteVersionQ9);
        newQ9 = true;
      }
      break;
    }
  }
  if (!newQ9) logm("Versao updateq9 Local Mais Recente \n");
}

void updateq9exe(std::filesystem::path dir) {
  try {
    logm("Checking update for updateq9.exe ...");
    readLanguageArchitectureAndLocalVersions(dir, language, localVersionQ9, architecture);
    logm("Local updateq9 Version: " + localVersionQ9);
    bool newQ9 = false;
    hasNewRemoteVersions(getS3Url(urlupdate + "tundrix_versions.json"), newQ9);
    if (!newQ9) return;

    const std::string package = "updateq9_" + architecture + ".zip";
    {
      const PackageWorkspace workspace;
      downloadNewCompressedVersion(package);
      std::vector<std::string> names;
      decompressNewVersion(package, names);
      updateFiles(dir, names, "", "");
    }
    updateVersionStr(dir, localVersionQ9, remoteVersionQ9 + "_" + architecture, "version_q9");
    logm("New updateq9 updated ! \n");
  } catch (const std::exception& e) {
    logm(std::string(e.what()) + "\n\n");
  }
}
