#include "update/install.h"

#include "common/file_write.h"
#include "common/logger.h"
#include "update/package.h"
#include "update/versions.h"

namespace {

// Copies `source` over `destination` through a temporary copy beside it, flushed to disk before
// and after the rename: a failure or a power cut leaves the old file or the new one. A file that
// replaces another keeps that file's permissions and owner; a new one takes the permissions of
// the unpacked `source`, which the unpacking gave it for this.
void installFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::error_code missing;  // a missing source fails the copy, which reports it
  const std::filesystem::perms mode = std::filesystem::status(source, missing).permissions();
  copyFileAtomically(source, destination, Durability::SurvivesPowerCut,
                     mode & std::filesystem::perms::all);
}

// Index just past the closing quote of the JSON string whose opening quote is at `open`, or
// npos when the line ends inside it.
std::size_t stringEnd(const std::string& line, std::size_t open) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

std::size_t skipBlanks(const std::string& line, std::size_t i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// Replaces `oldText` by `newText` inside the string value of every key `marker` on `line`.
void stampKeyValues(std::string& line, const std::string& marker, const std::string& oldText,
                    const std::string& newText) {
  std::size_t i = 0;
  while ((i = line.find('"', i)) != std::string::npos) {
    const std::size_t keyEnd = stringEnd(line, i);
    if (keyEnd == std::string::npos) return;
    const std::size_t colon = skipBlanks(line, keyEnd);
    const bool isMarker = line.compare(i + 1, keyEnd - i - 2, marker) == 0 && colon < line.size() &&
                          line[colon] == ':';
    if (!isMarker) {
      i = keyEnd;
      continue;
    }
    const std::size_t valueOpen = skipBlanks(line, colon + 1);
    if (valueOpen >= line.size() || line[valueOpen] != '"') {
      i = colon + 1;
      continue;
    }
    const std::size_t valueEnd = stringEnd(line, valueOpen);
    if (valueEnd == std::string::npos) return;
    std::string value = line.substr(valueOpen + 1, valueEnd - valueOpen - 2);
    replace_all(value, oldText, newText);
    line.replace(valueOpen + 1, valueEnd - valueOpen - 2, value);
    i = valueOpen + value.size() + 2;
  }
}

// The stamped document: every line stamped and ended with CR LF; a final line end of the old
// document gives no extra empty line.
std::string stampDocument(const std::string& text, const std::string& oldText,
                          const std::string& newText, const std::string& marker) {
  std::string stamped;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    if (marker.empty()) {
      replace_all(line, oldText, newText);
    } else {
      stampKeyValues(line, marker, oldText, newText);
    }
    stamped += line;
    stamped += "\r\n";
    if (last) break;
    start = end + 1;
    if (start == text.size()) break;
  }
  return stamped;
}

}  // namespace

std::int32_t replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return 0;
  std::int32_t count = 0;
  std::size_t at = 0;
  while (at < text.size() && (at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
    ++count;
  }
  return count;
}

void updateFiles(std::filesystem::path dir, std::vector<std::string> names,
                 std::string_view pattern, std::string_view replacement) {
  const std::filesystem::path folder = packageFolder();
  logm("replacing program files ...");
  for (const std::string& name : names) {
    std::string target = name;
    replace_all(target, pattern, replacement);
    if (!isPlainFileName(name) || !isPlainFileName(target)) {
      logAndThrow("Erro instalando \"" + escapeControlCharacters(name) + "\" como \"" +
                  escapeControlCharacters(target) + "\": nao e um nome de arquivo simples");
    }
    const std::filesystem::path source = folder / name;
    const std::filesystem::path destination = dir / target;
    logm(escapeControlCharacters(source.string()) + " => " +
         escapeControlCharacters(destination.string()));
    installFile(source, destination);
    logm("Removing temporary file " + escapeControlCharacters(name) + " ...");
    std::filesystem::remove(source);
  }
}

void updateVersionStr(std::filesystem::path dir, std::string oldText, std::string newText,
                      std::string marker) {
  logm("Updating version in config.json");
  if (!isSafeInJsonString(newText)) {
    logAndThrow("Erro atualizando versao em config.json: a versao nova \"" +
                escapeControlCharacters(newText) +
                "\" contem aspas, barra invertida ou caractere de controle");
  }
  const std::filesystem::path config = dir / "config.json";
  const std::filesystem::path backup = dir / "config.json~";
  // Locked before config.json is read: a stamp beside this one, of another key, waits here and
  // then reads the document with this stamp's change in it.
  LockedCopy backupCopy(backup);
  ReadDocument document;
  try {
    document = readDocument(config);
  } catch (const FileWriteError& e) {
    logAndThrow(e.what());
  }
  backupCopy.write(document.bytes, document.access);
  try {
    // A config.json gone since it was read comes back owner-only.
    writeFileAtomically(config, stampDocument(document.bytes, oldText, newText, marker),
                        Durability::SurvivesPowerCut,
                        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } catch (const FileWriteError& e) {
    logAndThrow(e.what());
  }
  backupCopy.remove();
  logm("Version " + newText + " in config.json updated");
}
