/*
 * Keeps the run's progress record and mirrors it to snapshot_state.json in the files folder.
 * statuslogm records the code and message, logs them, rewrites the status file and throws
 * RunEndingError. The file is built and written whole under an exclusive lock on mutex2_, so
 * writers in one process never interleave their documents.
 */
#include "filemanager/status_file.h"

#include <json/json.h>

#include <mutex>

#include "common/file_write.h"
#include "common/globals.h"
#include "common/logger.h"
#include "common/text_conversion.h"

SyncStatus status;
std::shared_mutex mutex2_;

std::string statusDocument() {
  Json::Value doc(Json::objectValue);
  doc["token"] = token;
  doc["instance_key"] = instance_key;
  doc["state"] = status.finished ? "sincronized" : "sincronizing";
  doc["spotsTotal"] = status.spotsTotal;
  doc["spotsDownload"] = status.spotsDownload;
  doc["songsTotal"] = status.songsTotal;
  doc["songsDownload"] = status.songsDownload;
  doc["albumsTotal"] = status.albumsTotal;
  doc["albumsDownload"] = status.albumsDownload;
  doc["filesTotal"] = status.filesTotal;
  // filesDownload is atomic; load takes one value even while workers raise it.
  doc["filesDownload"] = status.filesDownload.load();
  doc["result"] = status.result;
  doc["resultMessage"] = status.resultMessage;
  doc["timestamp"] = status.timestamp;
  // The document gets CRLF line ends, like the stored snapshot.
  return withCrLf(Json::writeString(Json::StreamWriterBuilder(), doc));
}

void createStatusFile() {
  // The exclusive lock covers both building and writing, so each write publishes one coherent
  // record.
  std::unique_lock lock(mutex2_);
  try {
    writeFileAtomically(filesPath / "snapshot_state.json", statusDocument());
  } catch (const FileWriteError&) {
    // A status file that cannot be written is skipped without a word; the run goes on.
  }
}

void statuslogm(std::int32_t code, std::string message) {
  // The record is updated before the file is written, so the file carries this code and message.
  status.result = code;
  status.resultMessage = message;
  const std::string text = "res: " + std::to_string(code) + " , " + message + "\n";
  logm(text);
  createStatusFile();
  throw RunEndingError(text);
}

bool validateToken(std::string token) {
  const bool present = !token.empty();
  // The status file is written whether or not the token is present.
  createStatusFile();
  return present;
}

void resetStatus() {
  status.finished = false;
  status.spotsTotal = status.spotsDownload = 0;
  status.songsTotal = status.songsDownload = 0;
  status.albumsTotal = status.albumsDownload = 0;
  status.filesTotal = 0;
  status.filesDownload = 0;
  status.result = 0;
  status.resultMessage.clear();
  status.timestamp.clear();
}
