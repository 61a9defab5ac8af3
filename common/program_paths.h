// Where the program runs from: the working directory at start and the executable's path in it.
#pragma once

#include <filesystem>
#include <string>

// Sets `dir` to the absolute current working directory and `full` to `dir` joined with the
// file-name part of `programName` (text after its last "/", else after its last "\"); without
// a separator, `full` is `programName` made absolute. An empty `programName`, or one whose
// file-name part is empty (it ends in a separator, e.g. "/"), counts as `ownName`, the program's
// own file name, so `full` still names the program in `dir`.
void resolveProgramPaths(const std::string& programName, const std::string& ownName,
                         std::filesystem::path& dir, std::filesystem::path& full);

// The file manager's form: sets the globals `exeDirPath` and `exeFullPath`; an empty name or
// file-name part counts as "SorvoPlayerFileManager".
void getProgramPaths(std::string programName);
