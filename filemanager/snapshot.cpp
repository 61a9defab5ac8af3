/*
 * Fetches what the file manager synchronises. It derives an instance key from the system volume
 * name, asks the web API for the snapshot link with a bearer token, and downloads the snapshot
 * document. The document is stored as snapshot.json with CRLF line ends and then parsed back from
 * disk. Every failure goes through statuslogm, which records a code, writes the status file and
 * throws RunEndingError, so each function either returns its value or ends the run.
 */
#include "filemanager/snapshot.h"

#include <fstream>
#include <regex>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/globals.h"
#include "common/http.h"
#include "common/logger.h"
#include "common/text_conversion.h"
#include "filemanager/status_file.h"
#include "platform/platform.h"

const char* const kUnparsableSnapshot = "Erro interpretando o conteudo de snapshot.json";

namespace {

// Message for result 8, used both when snapshot.json cannot be written and when it cannot be
// opened again.
const char* const kUnreadableSnapshotFile = "Erro lendo arquivo snapshot.json";

// Writes `bytes` over `folder`/snapshot.json through a temporary file of a unique name beside
// it. On failure the previous snapshot.json stays as it was and the run ends with result 8.
void storeSnapshot(const std::filesystem::path& folder, const std::string& bytes) {
  const auto target = folder / "snapshot.json";
  try {
    writeFileAtomically(target, bytes);
  } catch (const FileWriteError& e) {
    // The error says which step failed: a failed rename logs both paths and the system reason, an
    // empty temporary path means the write was refused before a temporary existed, and otherwise
    // writing the temporary failed.
    if (e.step == FileWriteError::Step::Rename) {
      logm("Erro ao renomear " + e.temporary.string() + " para " + target.string() + ": " +
           e.reason.message());
    } else if (e.temporary.empty()) {
      logm(e.what());  // refused before any temporary: a folder or a pipe at the name
    } else {
      logm("Erro ao gravar " + e.temporary.string());
    }
    // Every branch ends with result 8, so the caller goes on only when the new file is in place.
    statuslogm(8, kUnreadableSnapshotFile);
  }
}

}  // namespace

std::string instanceKeyFromVolumeName(const std::string& volumeName) {
  // Matches braces holding only hex digits and hyphens, possibly none. regex_search takes the
  // leftmost match, so "{zz}{AB-12}" gives "AB-12" and "{}" gives an empty key.
  static const std::regex guid(R"(\{(([a-fA-F0-9]|-)*)\})", std::regex::ECMAScript);
  std::smatch match;
  if (std::regex_search(volumeName, match, guid)) return match[1].str();
  return volumeName;
}

std::string getInstanceKey() {
  logm("Reading instance key based on Hard Drive");
  // An unreadable volume name becomes empty text, which holds no braces and so is returned as an
  // empty key.
  return instanceKeyFromVolumeName(getSystemVolumeName().value_or(""));
}

std::string getSnapshotUrl(std::string token, std::string instanceKey, std::string playerVersion) {
  logm("Obtendo url do snapshot");
  const HttpResponse answer =
      httpGet(producer_url + "player/snapshot_link_token_unique_instance.json",
              {{"instance_key", instanceKey}, {"version", playerVersion}},
              {{"Authorization", "Bearer " + token}});
  // An answer cut short counts as no answer.
  if (!answer.completeOk()) {
    statuslogm(5, "Erro ao tentar o download da url do snapshot");
  }

  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const char* begin = answer.text.data();
  // Text that is not JSON ends the run with 6; statuslogm throws, so root is never read after a
  // failed parse.
  if (!reader->parse(begin, begin + answer.text.size(), &root, &errors)) {
    statuslogm(6, "Erro ao ler o conteudo da url do snapshot");
  }
  try {
    // A root such as [1] would make operator[] throw; the explicit throw sends every non-object
    // root down the same result-6 path. A null root lets the lookup below return an empty link
    // instead.
    if (!root.isObject() && !root.isNull()) throw Json::LogicError("root is not an object");
    return root["url"].asString();
  } catch (const Json::Exception&) {
    statuslogm(6, "Erro ao ler o conteudo da url do snapshot");
  }
}

void getSnapshotJson(std::filesystem::path folder, std::string url, Json::Value* document) {
  // Control characters in the URL are escaped before it goes into the log.
  logm("Fazendo o download de snapshot.json , " + escapeControlCharacters(url));
  const HttpResponse answer = httpGet(url);
  // A document cut short counts as no answer: storing it would lose the previous snapshot.json.
  if (!answer.completeOk()) {
    statuslogm(7, "Erro no download no snapshot.json");
  }
  // The parse below reads the stored file, not the response, so it sees exactly the bytes that
  // were kept.
  storeSnapshot(folder, withCrLf(answer.text));

  logm("Interpretando o conteudo de snapshot.json");
  std::ifstream in;
  // A stored file that cannot be opened also ends with 8 and the same message as a failed write.
  if (!openFileForReading(in, folder / "snapshot.json")) statuslogm(8, kUnreadableSnapshotFile);
  try {
    in >> *document;
    // Any root other than an object or null is refused like a parse error, because the lookups
    // below need an object.
    if (!document->isObject() && !document->isNull()) {
      throw Json::LogicError("root is not an object");
    }
    // A timestamp that cannot become text, such as an array, also ends with 8, after the new file
    // has already replaced the previous one.
    status.timestamp = (*document)["snapshot"]["timestamp"].asString();
  } catch (const Json::Exception&) {
    statuslogm(8, kUnparsableSnapshot);
  }
  logm("Download e leitura de snapshot.json ok");
}
