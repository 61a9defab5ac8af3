/*
 * Turns the snapshot document's spots, albums and songs into lists of (id, URL) pairs. A shared
 * builder walks one category and passes each URL through a transform chosen per category. Each
 * public function sets its status total only after the list is built, so a Json::LogicError while
 * reading leaves the total untouched.
 */
#include "filemanager/media_lists.h"

#include <algorithm>
#include <functional>

#include "common/globals.h"
#include "common/storage_url.h"
#include "filemanager/status_file.h"

namespace {

MediaList buildList(const Json::Value* document, const char* category, const char* urlKey,
                    const std::function<std::string(std::string)>& processUrl) {
  // operator[] on a const value gives null for a missing member but throws for a value that is
  // neither an object nor null. Iterating null or a scalar yields nothing, so an absent or
  // non-container category gives an empty list.
  const Json::Value& root = *document;
  const Json::Value& snapshot = root["snapshot"];
  const Json::Value& elements = snapshot[category];
  MediaList list;
  for (const Json::Value& element : elements) {
    // asString and asInt throw Json::LogicError for values they cannot convert, such as an array
    // URL or an id outside the int32 range.
    std::string url = processUrl(element[urlKey].asString());
    const std::int32_t id = element["id"].asInt();
    list.emplace_back(id, std::move(url));
  }
  return list;
}

}  // namespace

MediaList getSpotsUrls(const Json::Value* document) {
  MediaList list = buildList(document, "spots", "url", getS3Url);
  status.spotsTotal = static_cast<std::int32_t>(list.size());
  return list;
}

MediaList getAlbumsUrls(const Json::Value* document) {
  MediaList list = buildList(document, "albums", "artwork_url", getS3Url);
  // Sorting by id and then URL makes equal pairs adjacent, so unique drops the repeats; a shared
  // id with different URLs stays.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  status.albumsTotal = static_cast<std::int32_t>(list.size());
  return list;
}

MediaList getSongsUrls(const Json::Value* document) {
  // Read once per call, these decide whether getCleanUrl rewrites a URL onto cache_url and whether
  // it appends mimetype.
  const bool toCache = !cache_url.empty();
  const bool addMimetype = !mimetype.empty();
  MediaList list = buildList(document, "songs", "url", [&](std::string url) {
    return getS3Url(getCleanUrl(std::move(url), toCache, addMimetype));
  });
  status.songsTotal = static_cast<std::int32_t>(list.size());
  return list;
}
