/*
 * Builds deterministic sample content and writes it into a folder laid out for one web server.
 * makeContentSet draws every media file's bytes from one seeded engine. snapshotDocument and
 * snapshotLinkAnswer turn content into JSON. publishContentSet writes those documents and the
 * media bytes at their `sitePath`. expectedMediaFiles lists where a run should store each file.
 * Separate helpers write an updater release, zipped through the external zip program, and a
 * player's config.json.
 */
#include "tests/support/content_set.h"

#include <json/json.h>

#include <random>
#include <stdexcept>

#include "common/globals.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kSnapshotSitePath = "bucket/snapshots/s1.json";
const char* const kLinkSitePath = "api/player/snapshot_link_token_unique_instance.json";
const char* const kUpdateFolder = "bucket/tundrix/new01/";

// One engine is shared by all calls. With the same seed and counts the bytes repeat, but adding or
// reordering a makeMedia call changes every file drawn after it.
std::string randomBytes(std::mt19937& random) {
  std::uniform_int_distribution<int> size(1024, 6 * 1024);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(static_cast<std::size_t>(size(random)), '\0');
  for (char& c : bytes) c = static_cast<char>(byte(random));
  return bytes;
}

// A media file at bucket/<path>, named in the snapshot on the bucket URL form `bucketUrl`.
SampleMedia makeMedia(std::mt19937& random, std::int32_t id, const std::string& bucketUrl,
                      const std::string& path, const std::string& query) {
  SampleMedia media;
  media.id = id;
  // With path "media/songs/2001.mp3", the site path is "bucket/media/songs/2001.mp3", and the URL
  // is the bucket URL form followed by the path and query.
  media.sitePath = "bucket/" + path;
  media.url = bucketUrl + path + query;
  media.bytes = randomBytes(random);
  return media;
}

// `urlKey` differs by list: albums use "artwork_url" and the others use "url".
Json::Value mediaArray(const std::vector<SampleMedia>& list, const char* urlKey) {
  Json::Value array(Json::arrayValue);
  for (const SampleMedia& media : list) {
    Json::Value element;
    element["id"] = media.id;
    element[urlKey] = media.url;
    array.append(element);
  }
  return array;
}

std::string jsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return Json::writeString(writer, value) + "\n";
}

}  // namespace

ContentSet makeContentSet(int spots, int songs, int albums, unsigned seed) {
  std::mt19937 random(seed);
  const std::string http = kBucketUrlHttp;
  const std::string https = kBucketUrlHttps;
  ContentSet content;
  // For spot i = 0 this gives id 101, the https form and "media/spots/101.mp3?sig=s0".
  for (int i = 0; i < spots; ++i) {
    const std::int32_t id = 101 + i;
    content.spots.push_back(makeMedia(random, id, https,
                                      "media/spots/" + std::to_string(id) + ".mp3",
                                      "?sig=s" + std::to_string(i)));
  }
  for (int i = 0; i < songs; ++i) {
    const std::int32_t id = 2001 + i;
    // Even songs use http and odd songs https. Only every third song has a query, so i = 0 gets
    // "?token=abc&n=0" and i = 1 gets none.
    content.songs.push_back(makeMedia(random, id, i % 2 == 0 ? http : https,
                                      "media/songs/" + std::to_string(id) + ".mp3",
                                      i % 3 == 0 ? "?token=abc&n=" + std::to_string(i) : ""));
  }
  for (int i = 0; i < albums; ++i) {
    const std::int32_t id = 301 + i;
    // Albums alternate the other way round, with even ones on https, and every album carries
    // "?w=300".
    content.albums.push_back(makeMedia(random, id, i % 2 == 0 ? https : http,
                                       "media/artworks/" + std::to_string(id) + ".jpg", "?w=300"));
  }
  // The brand is drawn last, so its bytes depend on how many spots, songs and albums came before
  // it.
  content.brand = makeMedia(random, 7, http, "media/brand/7.png", "?v=2");
  return content;
}

std::string snapshotDocument(const ContentSet& content) {
  Json::Value snapshot(Json::objectValue);
  snapshot["timestamp"] = content.timestamp;
  snapshot["spots"] = mediaArray(content.spots, "url");
  snapshot["songs"] = mediaArray(content.songs, "url");
  snapshot["albums"] = mediaArray(content.albums, "artwork_url");
  if (content.brand) {
    snapshot["brand"]["id"] = content.brand->id;
    snapshot["brand"]["thumb_url"] = content.brand->url;
  }
  if (content.cacheSize != 0) snapshot["player"]["cache_size"] = content.cacheSize;
  Json::Value document;
  document["snapshot"] = snapshot;
  return jsonText(document);
}

std::string snapshotLinkAnswer() {
  Json::Value answer;
  answer["url"] = std::string(kBucketUrlHttps) + "snapshots/s1.json?sig=x";
  return jsonText(answer);
}

void publishContentSet(const fs::path& site, const ContentSet& content) {
  writeFile(site / kLinkSitePath, snapshotLinkAnswer());
  writeFile(site / kSnapshotSitePath, snapshotDocument(content));
  // Pointers let one loop write all three lists without copying them. The brand is written
  // separately because it is optional.
  for (const auto* list : {&content.spots, &content.songs, &content.albums}) {
    for (const SampleMedia& media : *list) writeFile(site / media.sitePath, media.bytes);
  }
  if (content.brand) writeFile(site / content.brand->sitePath, content.brand->bytes);
}

// The returned pointers point into `content`, so they dangle once `content` is destroyed or its
// vectors change.
std::vector<std::pair<fs::path, const SampleMedia*>> expectedMediaFiles(const ContentSet& content,
                                                                        const fs::path& files) {
  std::vector<std::pair<fs::path, const SampleMedia*>> out;
  for (const SampleMedia& m : content.spots) {
    out.emplace_back(files / ("s" + std::to_string(m.id) + ".ruvo"), &m);
  }
  for (const SampleMedia& m : content.songs) {
    out.emplace_back(files / (std::to_string(m.id) + ".ruvo"), &m);
  }
  for (const SampleMedia& m : content.albums) {
    out.emplace_back(files / "artworks" / (std::to_string(m.id) + ".ruvo"), &m);
  }
  if (content.brand) {
    // Unlike the other files, the brand's stored name has no ".ruvo" extension; brand 7 becomes
    // artworks/b7.
    out.emplace_back(files / "artworks" / ("b" + std::to_string(content.brand->id)),
                     &*content.brand);
  }
  return out;
}

void publishUpdaterRelease(const fs::path& site, const UpdaterRelease& release) {
  const fs::path folder = site / kUpdateFolder;
  Json::Value versions;
  versions["version_q9"] = release.versionQ9;
  versions["upgrade_q9"] = Json::Value(Json::arrayValue);
  for (const std::string& entry : release.upgradeQ9) versions["upgrade_q9"].append(entry);
  // The versions file is written even when the release has no files, so a release without a
  // package still announces versions.
  writeFile(folder / "tundrix_versions.json", jsonText(versions));
  if (release.files.empty()) return;

  const TempDir staging;
  const fs::path package = folder / ("updateq9_" + release.architecture + ".zip");
  // -q silences zip's listing and -X leaves out extra file attributes. The archive path is
  // absolute because zip runs inside the staging folder.
  std::vector<std::string> argv{"/usr/bin/zip", "-q", "-X", package.string()};
  for (const auto& [name, bytes] : release.files) {
    writeFile(staging / name, bytes);
    // Entry names are given relative to the staging folder, which is the working directory, so the
    // archive stores them without the staging path.
    argv.push_back(name);
  }
  RunOptions options;
  options.cwd = staging.path();
  const RunResult zip = runProgram(argv, options);
  // Zip's output goes into the exception message so that a failing test shows why.
  if (zip.exitCode != 0) throw std::runtime_error("zip failed: " + zip.output);
}

std::string playerConfigText(const PlayerConfig& config) {
  // The vector keeps the keys in this order. For a base URL "X/", producer_url becomes "X/api/"
  // and s3_url "X/bucket/".
  const std::vector<std::pair<std::string, std::string>> members{
      {"version", config.version},
      {"token", config.token},
      {"producer_url", config.baseUrl + "api/"},
      {"s3_url", config.baseUrl + "bucket/"},
      {"files_path", ""},
      {"language", config.language},
      {"version_fm", config.versionFm},
      {"version_q9", config.versionQ9},
  };
  std::string text = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += "  \"" + members[i].first + "\": \"" + members[i].second + "\"";
    // Every member except the last ends with a comma, which keeps the text valid JSON.
    text += i + 1 < members.size() ? ",\n" : "\n";
  }
  return text + "}\n";
}

void writePlayerFolder(const fs::path& player, const PlayerConfig& config) {
  // create_directories does nothing for a folder that already exists, so writing into an existing
  // player folder works.
  fs::create_directories(player);
  writeFile(player / "config.json", playerConfigText(config));
}
