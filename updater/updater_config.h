// The updater's two reading steps: the local versions from config.json and the decision, from the
// versions file, whether the player and the file manager must be updated.
#pragma once

#include <string>

// Reads `playerPath`/config.json into `language`, `localVersion`, `s3_url` and `localVersionFm`,
// in that order, each also when its key is missing (then empty), and sets `architecture` to
// "ia32" when `localVersionFm` holds "ia32" (otherwise it is left as it is).
// Logs "Lendo arquivo <path> ...". Throws std::runtime_error "Erro abrindo config.json" (logged)
// when the file cannot be opened or is a folder; the JSON library's error, unlogged, when it does
// not parse or a value is an array or an object (the keys before that value are stored).
// See also the file manager's readLanguageArchitectureAndLocalVersions(dir, ...)
// (update/refresh.h).
void readLanguageArchitectureAndLocalVersions();

// Fetches the versions file at `url` into `remoteVersion` (key version) and `remoteVersionFm`
// (key version_fm). Sets `newPlayer` when an entry of upgrade equals `localVersion`, and `newFm`
// when an entry of upgrade_fm occurs inside `localVersionFm` (an empty entry always does); both
// are false otherwise. A flag is left false when its newest version is refused by
// `acceptRemoteVersion` (update/versions.h), which logs "Versao remota invalida: <v in quotes>".
// Logs "Lendo <url>", "Remote Player Version: <v>", "Remote FileManager Version: <v>" (control
// characters escaped), then
// "Versao Player Mais Recente Encontrada, <v>" or the refusal, and
// "Versao FileManager Mais Recente Encontrada, <v>" or the refusal, and
// "Versoes Locais Mais Recentes" when neither flag is set.
// Throws std::runtime_error (logged) "Erro conectando a <url>" when the answer is not 200 and
// "Erro lendo tundrix_versions.json" when the body is not JSON; the JSON library's error when a
// value is of the wrong kind. The decision is `decideUpgrades` (update/versions.h).
// See also the file manager's hasNewRemoteVersions(url, newQ9) (update/refresh.h).
void hasNewRemoteVersions(std::string url, bool& newPlayer, bool& newFm);
