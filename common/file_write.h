// Replacing a whole file so that readers see the old or the new file, never a part of one.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// How far a write goes before it returns.
enum class Durability {
  Ordinary,          // the file is closed and renamed; a power cut may lose the new file
  SurvivesPowerCut,  // flushed to disk before the rename and its folder after it, so that a
                     // power cut leaves the old or the new file in place, never an empty one
};

// A failed whole-file write. The message names the step, the file and the system's reason, e.g.
// "Erro gravando /x/a.json.Q3zK9p: No space left on device".
class FileWriteError : public std::runtime_error {
 public:
  enum class Step {
    Read,         // opening or reading the source of a copy
    Create,       // creating the temporary file or giving it its owner and permissions
    Write,        // writing the temporary file, flushing or closing it
    Rename,       // renaming the temporary file over the target
    FlushFolder,  // flushing the folder after the rename: the new file is in place
  };
  FileWriteError(Step step, std::filesystem::path temporary, std::error_code reason,
                 const std::string& message)
      : std::runtime_error(message), step(step), temporary(std::move(temporary)), reason(reason) {}

  Step step;
  std::filesystem::path temporary;  // the temporary file (removed again), or empty
  std::error_code reason;
};

// Writes `bytes` to `path` through a temporary file of a unique name beside it
// ("<name>.XXXXXX", six random letters or digits), then renames it over `path`. The new file
// keeps the permission bits and the access ACL of the file it replaces and, where the process
// may set them, its owner and group; the setuid and setgid bits only where it keeps both owner
// and group. When none is replaced, or `path` is a symbolic link (the link itself is replaced,
// and the file it leads to is neither read nor changed), it gets `newFileMode` exactly, or
// without one what a newly created file gets (0666 less the umask). Two writers at once each
// publish a whole file of their own. Logs nothing. Throws FileWriteError when a step fails; the
// temporary file is removed then and `path` is left as it was (except after a failed flush of the
// folder, when the new file is already in place).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         Durability durability = Durability::Ordinary,
                         std::optional<std::filesystem::perms> newFileMode = std::nullopt);

// As `writeFileAtomically`, with the content of the file `source`, copied in chunks.
void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& path,
                        Durability durability = Durability::Ordinary,
                        std::optional<std::filesystem::perms> newFileMode = std::nullopt);
