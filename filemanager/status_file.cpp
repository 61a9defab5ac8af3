#include "filemanager/status_file.h"

#include <json/json.h>

#include <filesystem>
#include <mutex>

#include "common/file_write.h"
#include "common/globals.h"
#include "common/logger.h"
#include "common/text_conversion.h"

SyncStatus status;
std::shared_mutex mutex2_;

const char* const kSupportContact = "(11) 4000-2071";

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
  doc["filesDownload"] = status.filesDownload.load();
  doc["result"] = status.result;
  doc["resultMessage"] = status.resultMessage;
  doc["timestamp"] = status.timestamp;
  return withCrLf(Json::writeString(Json::StreamWriterBuilder(), doc));
}

void createStatusFile() {
  std::unique_lock lock(mutex2_);
  const std::string bytes = statusDocument();
  const auto target = filesPath / "snapshot_state.json";
  const auto temporary = filesPath / "snapshot_state.json.tmp";
  if (!writeWholeFile(temporary, bytes)) return;
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) std::filesystem::remove(temporary, error);
}

void statuslogm(std::int32_t code, std::string message) {
  status.result = code;
  status.resultMessage = message;
  const std::string text = "res: " + std::to_string(code) + " , " + message + "\n";
  logm(text);
  createStatusFile();
  throw RunEndingError(text);
}

bool validateToken(std::string token) {
  const bool present = !token.empty();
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
