// The two documents that both programs read: config.json in a program folder and the versions
// file in the update folder, and the check of a newest version before it is stamped.
#pragma once

#include <json/json.h>

#include <filesystem>
#include <string>
#include <string_view>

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
