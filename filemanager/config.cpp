/*
 * Loads config.json with jsoncpp into the program's global settings, then logs them with the token
 * masked. The file is parsed into a root value that takeValues copies into the globals; failures
 * go through statuslogm, which ends the run.
 */
#include "filemanager/config.h"

#include <json/json.h>

#include <fstream>

#include "common/file_read.h"
#include "common/globals.h"
#include "common/logger.h"
#include "filemanager/status_file.h"

namespace {

const char* const kUnreadableFile = "Erro lendo arquivo config.json";
const char* const kUnreadableValues = "Erro lendo propriedades do arquivo config.json";

void takeValues(const Json::Value& root) {
  version = root["version"].asString();
  // A token already set, as from the command line, wins, and then the config value is not even
  // converted.
  if (token.empty()) token = root["token"].asString();
  producer_url = root["producer_url"].asString();
  s3_url = root["s3_url"].asString();
  cache_url = root["cache_url"].asString();
  mimetype = root["mimetype"].asString();
  sFilesPath = root["files_path"].asString();
  // An empty files_path falls back to the files folder beside the executable; a relative one is
  // kept as given.
  filesPath = sFilesPath.empty() ? exeDirPath / "files" : std::filesystem::path(sFilesPath);
}

}  // namespace

std::string maskedToken(const std::string& token) {
  if (token.empty()) return {};
  // An 11-character token gives "***"; a 12-character one shows its first four.
  if (token.size() < 12) return "***";
  return token.substr(0, 4) + "***";
}

void get_config_from_disk(std::filesystem::path path) {
  logm("Lendo arquivo " + path.string() + " ...");
  std::ifstream in;
  if (!openFileForReading(in, path)) statuslogm(2, kUnreadableFile);

  Json::Value root;
  try {
    in >> root;
  } catch (const Json::Exception&) {
    statuslogm(3, kUnreadableValues);
  }
  in.close();

  try {
    // A root that is not an object, or a value of array or object type, makes the accessors throw
    // Json::Exception.
    takeValues(root);
  } catch (const Json::Exception&) {
    statuslogm(3, kUnreadableValues);
  }

  logm("directory path : " + exeDirPath.string());
  logm("program path : " + exeFullPath.string());
  logm("token : " + maskedToken(token));
  logm("instance_key : " + instance_key);
  logm("player version : " + version);
  logm("producer_url : " + producer_url);
  logm("s3_url : " + s3_url);
  logm("cache_url : " + cache_url);
  logm("mimetype : " + mimetype);
  logm("files_path : " + filesPath.string());
}
