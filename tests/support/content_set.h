// Sample shop content for whole-program runs and the demo: media files, the snapshot document
// and the web API's answer laid out in a folder that one web server serves as both the web API
// (under "api/") and the object storage (under "bucket/"), the updater's release in that storage,
// and a player folder whose config.json points at the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One media file of the content.
struct SampleMedia {
  std::int32_t id = 0;
  std::string sitePath;  // where the server folder holds it, e.g. "bucket/media/songs/2001.mp3"
  std::string url;       // as the snapshot document gives it: on a built-in bucket URL form
  std::string bytes;
};

struct ContentSet {
  std::vector<SampleMedia> spots;
  std::vector<SampleMedia> songs;
  std::vector<SampleMedia> albums;
  std::optional<SampleMedia> brand;  // no brand member in the snapshot document when empty
  std::int32_t cacheSize = 0;        // snapshot.player.cache_size; 0 leaves the member out
  std::string timestamp = "2024-05-02T08:30:00Z";
};

// `spots`, `songs` and `albums` media files and a brand image, each of 1 to 6 KiB of random
// bytes drawn from `seed`. Ids: spots from 101, songs from 2001, albums from 301, brand 7. The
// URLs mix both built-in bucket URL forms, some with a query.
ContentSet makeContentSet(int spots, int songs, int albums, unsigned seed = 1);

// The snapshot document of `content`, with LF line ends.
std::string snapshotDocument(const ContentSet& content);

// The web API's answer to the snapshot-link request: the link on the https bucket URL form,
// with a query.
std::string snapshotLinkAnswer();

// Writes into the server folder `site`: api/player/snapshot_link_token_unique_instance.json,
// bucket/snapshots/s1.json and every media file. Throws std::runtime_error when a file cannot
// be written.
void publishContentSet(const std::filesystem::path& site, const ContentSet& content);

// Every media file of `content` (brand image included) with the path where a completed run
// must have put it under the files folder `files`: s<id>.ruvo, <id>.ruvo, artworks/<id>.ruvo,
// artworks/b<id>.
std::vector<std::pair<std::filesystem::path, const SampleMedia*>> expectedMediaFiles(
    const ContentSet& content, const std::filesystem::path& files);

// A release of the updater in the object storage.
struct UpdaterRelease {
  std::string versionQ9 = "2.72.01";                       // newest updater version
  std::vector<std::string> upgradeQ9{"2.70", "2.71.07"};   // versions to upgrade
  std::vector<std::pair<std::string, std::string>> files;  // package entries: name, bytes
  std::string architecture = "x64";
};

// Writes bucket/tundrix/new01/tundrix_versions.json into `site` and, when the release has files,
// the package bucket/tundrix/new01/updateq9_<architecture>.zip, made with the zip program.
// Throws std::runtime_error when a file cannot be written or zip fails.
void publishUpdaterRelease(const std::filesystem::path& site, const UpdaterRelease& release);

// What a player folder's config.json holds.
struct PlayerConfig {
  std::string baseUrl;  // the server's base URL, ending in "/"
  std::string token;
  std::string version = "5.0.1";
  std::string versionQ9 = "2.71.07_x64";
  std::string versionFm = "2.71.07_x64";  // as version_q9: a stamp of one must spare the other
  std::string language = "pt";
};

// The config.json text: one key a line, values as given (unescaped), LF line ends; producer_url
// is the base URL + "api/", s3_url the base URL + "bucket/", files_path empty (the files go to
// <player>/files).
std::string playerConfigText(const PlayerConfig& config);

// Writes config.json into the player folder `player`, creating the folder.
void writePlayerFolder(const std::filesystem::path& player, const PlayerConfig& config);
