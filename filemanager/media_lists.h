// The media lists of a snapshot document: spots, album artworks and songs.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using MediaItem = std::pair<std::int32_t, std::string>;  // id, download URL
using MediaList = std::vector<MediaItem>;

// Each builder reads its array under `snapshot` (an array's elements, or an object's member
// values), processes the URLs and sets its total in `status`. A value that cannot be read
// raises Json::LogicError and leaves the total unchanged.

// `snapshot.spots`: (id, getS3Url(url)) in document order; sets `spotsTotal`.
MediaList getSpotsUrls(const Json::Value* document);

// `snapshot.albums`: (id, getS3Url(artwork_url)) sorted by id then URL, each pair once; sets
// `albumsTotal`.
MediaList getAlbumsUrls(const Json::Value* document);

// `snapshot.songs`: (id, getS3Url(getCleanUrl(url, ...))) in document order, moved onto
// `cache_url` and suffixed with `mimetype` when those are set; sets `songsTotal`.
MediaList getSongsUrls(const Json::Value* document);
