// The file manager's refresh of the updater's files: reads the local updater version, asks the
// versions file whether it must be upgraded, and installs and stamps the new one.
#pragma once

#include <filesystem>
#include <string>

// The whole refresh for the program folder `dir`: reads `dir`/config.json, fetches
// getS3Url(`urlupdate` + "tundrix_versions.json") and, when an entry of upgrade_q9 occurs in the
// local version_q9, downloads and unpacks "updateq9_<architecture>.zip" in a PackageWorkspace,
// installs its files into `dir` and stamps version_q9 with `remoteVersionQ9` + "_" +
// `architecture`. Writes `language`, `localVersionQ9`, `remoteVersionQ9` and `architecture`.
// Never throws: a failure is logged as its text + "\n\n" and ends the refresh.
void updateq9exe(std::filesystem::path dir);

// Reads `dir`/config.json: `language` from the key language, `version` from version_q9, and sets
// `architecture` to "ia32" when `version` holds "ia32" (otherwise it is left as it is).
// Logs "Lendo arquivo <path> ...". Throws std::runtime_error "Erro abrindo config.json" (logged)
// when the file cannot be opened or is a folder, and the JSON library's error when it does not
// parse or a value is an array or an object.
// See also the updater's readLanguageArchitectureAndLocalVersions() (updater/updater_config.h).
void readLanguageArchitectureAndLocalVersions(std::filesystem::path dir, std::string& language,
                                              std::string& version, std::string& architecture);

// Fetches the versions file at `url`, stores its version_q9 in `remoteVersionQ9` and sets `newQ9`
// when an entry of upgrade_q9 occurs inside `localVersionQ9` (an empty entry always does) and
// `acceptRemoteVersion(remoteVersionQ9)` (update/versions.h) holds; a refused version leaves
// `newQ9` false.
// Logs "Lendo <url>", "Remote updateq9 Version: <v>" (control characters escaped), then
// "Versao updateq9 Mais Recente Encontrada, <v>" or, after the refusal's line if any,
// "Versao updateq9 Local Mais Recente \n".
// Throws std::runtime_error (logged) "Erro conectando a <url>" when the answer is not 200 and
// "Erro lendo tundrix_versions.json" when the body is not JSON; the JSON library's error when a
// value is of the wrong kind. The decision is `decideUpgrades` (update/versions.h).
// See also the updater's hasNewRemoteVersions(url, newPlayer, newFm) (updater/updater_config.h).
void hasNewRemoteVersions(std::string url, bool& newQ9);
