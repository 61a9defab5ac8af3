// Storage URL rules: every object-storage URL passes through `getS3Url`.
#pragma once

#include <string>

// Removes every blank (code 32) and the query, replaces the last occurrence of `bucket_url1`
// and then of `bucket_url2` by `s3_url`, and turns a URL ending in "/" into the empty text.
std::string getS3Url(std::string url);

// Cleans a song URL like `getS3Url` without the bucket replacement; when a switch is on the
// text becomes `cache_url` (toCache) or `s3_url`, then the part after the last "/", then
// `mimetype` (addMimetype). A result ending in "/" becomes the empty text.
std::string getCleanUrl(std::string url, bool toCache, bool addMimetype);
