/*
 * Reads config.json from disk and the versions file over HTTP, then decides for each rule which
 * program to upgrade. decideUpgrades writes its results through the references each UpgradeRule
 * holds. acceptRemoteVersion lets a rule become due only when its newest version fits in a JSON
 * string unchanged.
 */
#include "update/versions.h"

#include <fstream>
#include <memory>

#include "common/file_read.h"
#include "common/http.h"
#include "common/logger.h"

namespace {

// `text` as a JSON string, quotes included: only the characters that must be escaped are.
std::string asJsonString(const std::string& text) {
  // Quotes and backslashes are escaped before escapeControlCharacters runs, so the backslashes it
  // adds are not doubled: a quote followed by a line feed becomes "\"\n".
  std::string quoted;
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "\"" + escapeControlCharacters(quoted) + "\"";
}

// True when an entry of an upgrade list names `local` under `match`.
bool entryMatches(const std::string& entry, const std::string& local, VersionMatch match) {
  if (match == VersionMatch::Equal) return entry == local;
  // An empty entry is found in every local version, so a list [""] matches any local version under
  // Inside.
  return local.find(entry) != std::string::npos;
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

void decideUpgrades(const Json::Value& versions, const std::vector<UpgradeRule>& rules,
                    const std::string& noneDue) {
  // These fields are references, so the writes reach the caller's variables even through a const
  // rule.
  for (const UpgradeRule& rule : rules) rule.due = false;
  // Every version is stored before any is logged, so a value of the wrong kind in a later rule
  // leaves the earlier versions stored and nothing logged.
  for (const UpgradeRule& rule : rules) rule.remoteVersion = versions[rule.versionKey].asString();
  for (const UpgradeRule& rule : rules) {
    logm("Remote " + rule.program + " Version: " + escapeControlCharacters(rule.remoteVersion));
  }
  bool anyDue = false;
  for (const UpgradeRule& rule : rules) {
    for (const Json::Value& entry : versions[rule.listKey]) {
      if (entryMatches(entry.asString(), rule.localVersion, rule.match)) {
        if (acceptRemoteVersion(rule.remoteVersion)) {
          // Logged unescaped, since an accepted version holds no control characters.
          logm("Versao " + rule.program + " Mais Recente Encontrada, " + rule.remoteVersion);
          rule.due = true;
          anyDue = true;
        }
        // Ends the walk even after a refusal, so later entries of the list are not tried.
        break;
      }
    }
  }
  if (!anyDue) logm(noneDue);
}
