// Cache cleanup of the files folder: removal of files the current snapshot no longer owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <utility>

// An old file: its path as the folder walk produced it, and its size in bytes.
using OldFile = std::pair<std::filesystem::path, std::uint64_t>;

// Walks `folder` recursively (without following links to folders) and takes every entry that is
// not a folder and not in `keep` (path comparison, letter case counting) as an old file; an entry
// whose type or size cannot be read (a dangling link, a pipe) is left alone and not counted, and
// a folder below `folder` that cannot be read is passed over with one log line, and with it
// everything it holds. When the entries of `keep` plus the old files exceed `cacheSize`, removes
// every old artworks file first (deleteOldArtworks), then the largest old files, until the count
// fits. Logs the tallies and every removal. A file that cannot be removed is logged and the next
// smaller one is removed in its place; a link is removed, never its target. Removes nothing and
// logs one line saying why when `folder`, or a folder the walk enters, is the player folder
// `exeDirPath` or a folder above it (the same folder by device and inode, whatever its name:
// links and bind mounts included), and when the player folder or a folder above it cannot be
// examined. Throws std::filesystem::filesystem_error when `folder` cannot be examined or read, or
// the walk fails; files already removed stay removed.
void deleteOldFiles(std::filesystem::path folder, const std::list<std::filesystem::path>* keep,
                    std::uint32_t cacheSize);

// Removes every entry of `old` whose path text contains "artworks" and that is not a folder,
// logging each removal or failure and the count, and takes the removed entries out of `old`.
// Entries that could not be removed stay in `old`. Throws std::filesystem::filesystem_error when
// a type query fails.
void deleteOldArtworks(std::list<OldFile>& old);

// The largest-first order of old files: true when `a` is larger than `b`.
bool compare_by_largest_size(const OldFile& a, const OldFile& b);
