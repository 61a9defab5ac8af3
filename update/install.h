// Installing an unpacked package into a program folder and stamping the new version into
// config.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Replaces every occurrence of `what` in `text` by `with`, left to right; the search goes on
// after each inserted `with`, so inserted text is never searched again. Returns the number of
// replacements; an empty `what` replaces nothing and returns 0.
std::int32_t replace_all(std::string& text, std::string_view what, std::string_view with);

// Installs each of `names`, in order, from the package folder (`packageFolder`) into `dir`,
// under the name with every `pattern` replaced by `replacement` (no renaming when `pattern` is
// empty). Each file is copied to a temporary name beside its destination, flushed to disk and
// renamed over it, so a failure or a power cut leaves the old file or the new one; the package
// folder's copy is then removed. A file that replaces another keeps that file's permission bits
// (and its owner where the process may set it); a new file takes the permission bits of the
// package folder's copy, which `decompressNewVersion` set.
// Logs "replacing program files ...", then per name "<source> => <destination>" and
// "Removing temporary file <name> ...". The first failure ends the install and is thrown:
// FileWriteError (not logged here) when a copy fails, the file-system error when the package
// folder's copy cannot be removed, or std::runtime_error (logged) when no package folder exists
// or a name or renamed name is not a plain file name (`isPlainFileName`).
void updateFiles(std::filesystem::path dir, std::vector<std::string> names,
                 std::string_view pattern, std::string_view replacement);

// Writes `newText` in place of `oldText` into `dir`/config.json. A line is stamped when it holds
// `marker` as a JSON key ("marker" then optional blanks and ":"); only that key's string value
// is edited, by `replace_all`. With an empty `marker`, every occurrence of `oldText` on every
// line is replaced. Lines are written with CR LF ends; a document keeps one final line end.
// The new document is written to a temporary file in `dir`, flushed to disk and renamed over
// config.json (`writeFileAtomically`: a plain config.json keeps its permissions and owner; a link
// is replaced by a plain file no more open than the file it named), so config.json is always
// whole, old or new. config.json~ is taken locked (`LockedCopy`) before config.json is read, so
// two stamps at once, of this process or another, follow one another and both changes stay; it
// holds the old document, no more open than config.json was (owner-only when that is unknown),
// while the stamp runs, and is removed after it.
// Logs "Updating version in config.json", then "Version <newText> in config.json updated".
// Throws std::runtime_error (logged) when config.json cannot be read or the new document not
// written, or when `newText` holds a double quote, a backslash or a control character
// (`isSafeInJsonString`, update/versions.h); FileWriteError when config.json~ cannot be written
// and the file-system error when it cannot be removed.
// See also the updater's updateVersionStr(oldText, newText, marker) (updater/updater_stamp.h),
// which stamps the player folder's config.json through this one.
void updateVersionStr(std::filesystem::path dir, std::string oldText, std::string newText,
                      std::string marker);
