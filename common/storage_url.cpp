/*
 * Rewrites storage URLs in three steps: blanks and the query are removed, the base is optionally
 * changed, and a result ending in "/" becomes empty. The two public functions differ only in the
 * middle step. That step reads the storage settings from the globals at each call.
 */
#include "common/storage_url.h"

#include <algorithm>

#include "common/globals.h"

namespace {

void removeBlanksAndQuery(std::string& url) {
  url.erase(std::remove(url.begin(), url.end(), ' '), url.end());
  const auto query = url.find('?');
  // Everything from the first "?" on is cut before any replacement, so a bucket URL inside the
  // query is never rewritten.
  if (query != std::string::npos) url.erase(query);
}

void replaceLast(std::string& url, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  const auto at = url.rfind(what);
  if (at != std::string::npos) url.replace(at, what.size(), with);
}

std::string emptyIfFolder(std::string url) {
  if (!url.empty() && url.back() == '/') return {};
  return url;
}

}  // namespace

std::string getS3Url(std::string url) {
  removeBlanksAndQuery(url);
  replaceLast(url, bucket_url1, s3_url);
  replaceLast(url, bucket_url2, s3_url);
  return emptyIfFolder(std::move(url));
}

std::string getCleanUrl(std::string url, bool toCache, bool addMimetype) {
  removeBlanksAndQuery(url);
  if (toCache || addMimetype) {
    const auto slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    url = (toCache ? cache_url : s3_url) + name + (addMimetype ? mimetype : std::string());
  }
  return emptyIfFolder(std::move(url));
}
