// The two documents that both programs read: config.json in a program folder and the versions
// file in the update folder, and the decision from the versions file which program to upgrade.
#pragma once

#include <json/json.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Logs "Lendo arquivo <path> ..." and parses `path` (a config.json) with the JSON library's
// stream extraction. Logs and throws std::runtime_error "Erro abrindo config.json" when it
// cannot be opened or is a folder (`openFileForReading`); a document that does not parse
// raises the JSON library's error.
Json::Value readConfigDocument(const std::filesystem::path& path);

// GETs the versions file at `url` and parses it. Logs and throws std::runtime_error
// "Erro conectando a " + url unless the answer is 200; logs "Lendo " + url; logs and throws
// "Erro lendo tundrix_versions.json" when the body is not JSON.
Json::Value fetchVersionsFile(const std::string& url);

// True when `text` can stand between the quotes of a JSON string as it is: it holds no double
// quote, backslash or control character (codes 0 to 31). `acceptRemoteVersion` and the version
// stamp (`updateVersionStr`, update/install.h) both refuse any other text.
bool isSafeInJsonString(std::string_view text);

// True when `version`, a newest version from the versions file, can be stamped into config.json
// as it stands (`isSafeInJsonString`). Otherwise logs "Versao remota invalida: " + `version`
// written as a JSON string (in double quotes; a double quote and a backslash as \" and \\, line
// feed, carriage return and tab as \n, \r and \t, any other control character as \u00HH with
// two upper-case hex digits; every other byte as it is) and returns false.
bool acceptRemoteVersion(const std::string& version);

// How an entry of an upgrade list names the local version.
enum class VersionMatch {
  Equal,   // the entry is the local version, byte for byte
  Inside,  // the entry occurs anywhere in the local version (an empty entry always does)
};

// How the versions file decides the upgrade of one program.
struct UpgradeRule {
  std::string program;     // the program as the log lines name it, e.g. "updateq9"
  std::string versionKey;  // the key of its newest version, e.g. "version_q9"
  std::string listKey;     // the key of the versions to upgrade from, e.g. "upgrade_q9"
  VersionMatch match;      // how an entry of that list names `localVersion`
  const std::string& localVersion;
  std::string& remoteVersion;  // receives the newest version
  bool& due;                   // set when the program is to be upgraded
};

// Decides from `versions` (a parsed versions file) which programs of `rules` to upgrade. First
// clears every `due`, then stores each newest version (versions[versionKey] as text, empty when
// missing) in rule order, then logs "Remote <program> Version: <v>" for each, with control
// characters escaped (`escapeControlCharacters`, common/logger.h). Then, per rule, walks
// versions[listKey] in order: the first entry that names `localVersion` ends the walk and sets
// `due`, unless `acceptRemoteVersion` refuses the newest version (which logs the refusal); a set
// `due` logs "Versao <program> Mais Recente Encontrada, <v>". Logs `noneDue` when no `due` is set.
// Throws the JSON library's error when a newest version or an entry is of the wrong kind (an
// array or an object); what was stored, logged and decided before it stays.
void decideUpgrades(const Json::Value& versions, const std::vector<UpgradeRule>& rules,
                    const std::string& noneDue);
