// Cache cleanup of the files folder: removal of files the current snapshot no longer owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <utility>

// An old file: its path as the folder walk produced it, and its size in bytes.
using OldFile = std::pair<std::filesystem::path, std::uint64_t>;

// Called by deleteOldFiles once its walk has examined the folder, before the first removal, on the
// calling thread; empty unless a test sets it to change the folder between the two.
extern std::function<void()> cleanupWalkProbe;

// Walks `folder` recursively through open folders, each opened inside the one above it without
// following a link, and takes every entry that is a regular file or a link to one, is not in
// `keep` (path comparison, letter case counting) and is no second name (same device and inode) of
// a file that `keep` names, as an old file; any other entry is left alone and not counted. A
// folder below `folder` that cannot be read, or that the walk met before under another name (a
// bind mount of `folder` or of a folder in it, a loop), is passed over with one log line, and with
// it everything it holds. When the entries of `keep` plus the old files exceed `cacheSize`,
// removes every old artworks file first (deleteOldArtworks), then the largest old files, until the
// count fits. Logs the tallies and every removal. Each file is removed in the folder where the
// walk found it, and only while its name there still leads to the file examined (and not to a
// folder): a name that leads elsewhere is left alone with one log line, as is a folder on its way
// that has become a link or another folder. A file that cannot be removed is logged and the next
// smaller one is removed in its place; a link is removed, never its target. Removes nothing and
// logs one line saying why when `folder`, or a folder the walk enters, is the player folder
// `exeDirPath` or a folder above it (the same folder by device and inode, whatever its name:
// links and bind mounts included), and when the player folder or a folder above it cannot be
// examined. Throws std::filesystem::filesystem_error when `folder` cannot be examined or read, or
// the walk fails; files already removed stay removed.
void deleteOldFiles(std::filesystem::path folder, const std::list<std::filesystem::path>* keep,
                    std::uint32_t cacheSize);

// Removes every entry of `old` whose path text contains "artworks" and that is not a folder
// (links followed), by its path, logging each removal or failure and the count, and takes the
// removed entries out of `old`. Entries that could not be removed stay in `old`. Throws
// std::filesystem::filesystem_error when the type of such an entry cannot be read.
void deleteOldArtworks(std::list<OldFile>& old);

// The largest-first order of old files: true when `a` is larger than `b`.
bool compare_by_largest_size(const OldFile& a, const OldFile& b);
