// What to synchronise: the machine's instance key, the snapshot link from the web API and the
// snapshot document from the object storage.
#pragma once

#include <json/json.h>

#include <filesystem>
#include <string>

// The result message of a stored snapshot document that cannot be read as one (result 8).
extern const char* const kUnparsableSnapshot;

// The GUID of the system volume without its braces, or the whole volume name when it holds no
// braced GUID; empty when the volume name cannot be read.
std::string getInstanceKey();

// Extracts the instance key from a volume name (the first braced run of hex digits and hyphens).
std::string instanceKeyFromVolumeName(const std::string& volumeName);

// Asks the web API at `producer_url` for the snapshot link, sending `instanceKey` and
// `playerVersion` as query parameters and `token` as bearer. Ends the run through `statuslogm`
// with 5 (no 200 answer) or 6 (answer unreadable).
std::string getSnapshotUrl(std::string token, std::string instanceKey, std::string playerVersion);

// Downloads the snapshot document at `url` into `folder`/snapshot.json (through a temporary
// file "snapshot.json.sorvo-tmp-XXXXXX" of a unique name, renamed over it) and parses it into
// `*document`; sets `status.timestamp`. Ends the run through `statuslogm` with 7 (no 200
// answer) or 8 (stored document unreadable).
void getSnapshotJson(std::filesystem::path folder, std::string url, Json::Value* document);
