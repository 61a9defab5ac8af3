// Clearing what runs of either program left behind when they ended before finishing (killed,
// power cut): temporaries in the program folders, config.json~ and package folders.
#pragma once

#include <filesystem>

// Removes from `folder` the temporaries of whole-file writes whose process has ended
// (`removeAbandonedTemporaries`); a write still going on, in any process, keeps its own. Logs
// "Arquivo temporario de execucao interrompida, removido: <path>" for each, or
// "Erro removendo arquivo temporario <path>: <reason>". Never throws.
void removeTemporariesOfEndedRuns(const std::filesystem::path& folder);

// Removes what ended runs of either program left where the update engine works, and nothing that
// a run still going holds locked:
// - the temporaries of installs and stamps in the program folder `dir` and in `dir`/resources
//   (`removeTemporariesOfEndedRuns`);
// - `dir`/config.json~ once `dir`/config.json reads as one whole JSON object, logged as a
//   temporary above; where config.json does not read so and config.json~ does, both stay and
//   "Mantendo <dir>/config.json~: <dir>/config.json nao pode ser lido como JSON e config.json~
//   sim" is logged;
// - the package folders in the temporary folder (`removeAbandonedPackageFolders`).
// Logs nothing when nothing is found. Never throws.
void removeLeftoversOfEndedRuns(const std::filesystem::path& dir);

// The suffix of the file that a download writes to until it is complete, ".part": a media file
// "<target>.part" beside its target, a package "<stem>.part" in its package folder.
extern const char* const kPartialSuffix;

// The file that a media download writes to until it is complete: "<target>.part".
std::filesystem::path partialDownloadPath(std::filesystem::path target);

// Removes the ".part" files of downloads that ended runs of the file manager left in the files
// folder `files`: each regular file (not a link) named "<name>.ruvo.part" in `files` and each
// named "<name>.part" in `files`/artworks (entered only as a folder, never through a link), the
// names a media download writes to; each is removed by its name in the folder where it was found.
// Only for a run that holds the file manager's run lock, so that no other download is live. Logs
// each as `removeTemporariesOfEndedRuns` does; logs nothing when nothing is found. Never throws.
void removePartialDownloadsOfEndedRuns(const std::filesystem::path& files);
