// Replacing a whole file so that readers see the old or the new file, never a part of one, and
// clearing what such a write left when its process ended before it finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"  // LeftoverRemoval

// How far a write goes before it returns.
enum class Durability {
  Ordinary,          // the file is closed and renamed; a power cut may lose the new file
  SurvivesPowerCut,  // flushed to disk before the rename and its folder after it, so that a
                     // power cut leaves the old or the new file in place, never an empty one
};

// A failed whole-file write. The message names the step, the file and the system's reason, e.g.
// "Erro gravando /x/a.json.sorvo-tmp-Q3zK9p: No space left on device".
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
// ("<name>.sorvo-tmp-XXXXXX", six random letters or digits), then renames it over `path`. The
// temporary file is held under an exclusive advisory lock (flock) from its creation until it is
// renamed or removed, so that `removeAbandonedTemporaries` never takes it. It is created
// owner-only (0600) and given its final owner, access ACL and permission bits, in that order,
// before its first byte is written: no step opens it to an account that the final file shuts out.
// What the new file gives follows one narrowing rule (see `FileAccess`): no account but its owner
// gains access that the file it replaces, or the file a link names, did not give.
// - A file replaced: the new file keeps its owner and group where the process may set them, its
//   access ACL, its sticky bit and its permission bits, narrowed where it does not keep the
//   group, and its setuid and setgid bits only where it keeps both owner and group.
// - A symbolic link in place of `path`: the link itself is replaced by a plain file, and the file
//   it names is neither read nor written. The new file gets permission bits alone, narrowed from
//   that file's; never its owner, ACL, setuid, setgid or sticky bit. A link that names nothing
//   gives owner-only: the owner's bits of `newFileMode`, or 0600.
// - A folder, a pipe, a device or a socket in place of `path`: it is left as it is, and the write
//   fails (Create) with the reason "Not a regular file".
// - Nothing there: `newFileMode` exactly, or without one what a newly created file gets (0666
//   less the umask, or as the folder's default ACL says).
// Two writers at once each publish a whole file of their own. Logs nothing. Throws FileWriteError
// when a step fails; the temporary file is removed then and `path` is left as it was (except
// after a failed flush of the folder, when the new file is already in place).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         Durability durability = Durability::Ordinary,
                         std::optional<std::filesystem::perms> newFileMode = std::nullopt);

// As `writeFileAtomically`, with the content of the file `source`, copied in chunks.
void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& path,
                        Durability durability = Durability::Ordinary,
                        std::optional<std::filesystem::perms> newFileMode = std::nullopt);

// Where a write's temporary file stands when `temporaryFileProbe` is called: after each step
// that changes who may open it, in this order; a step that a write does not take is not reported.
enum class TemporaryFileStage {
  Created,     // just created owner-only, before anything else is done to it
  OwnerTaken,  // given the owner and group of the file it replaces, where the process may
  AclTaken,    // given its access ACL, or rid of one that it took from its folder's default ACL
  ModeTaken,   // given its permission bits
  Prepared,    // given all of the above; nothing written yet
  Written,     // written whole, and given back setuid and setgid bits that the write cleared;
               // not yet renamed
};

// Called with each write's temporary file at each stage, on the writing thread; empty unless a
// test sets it to look at the file.
extern std::function<void(const std::filesystem::path&, TemporaryFileStage)> temporaryFileProbe;

// Removes from `folder` the temporary files of whole-file writes whose process ended before the
// write finished (killed, power cut): each regular file named "<name>.sorvo-tmp-" and six letters
// or digits that no process holds locked. A write still going on, in this process or another,
// holds its temporary file locked, and the system releases that lock when the process ends, so
// only the leftovers of ended processes are taken; other files, links and folders are never
// touched. Returns the files found, with the reason where one could not be removed; nothing when
// `folder` cannot be read. Logs nothing.
std::vector<LeftoverRemoval> removeAbandonedTemporaries(const std::filesystem::path& folder);

// Who may open a file besides its owner: its permission bits, its group and its access ACL (where
// that cannot be read, the file counts as owner-only). A new file written in its place, through a
// link to it or as a copy of it gives no account but its own owner access that this file did not
// give: the one narrowing rule of docs/permissions.md.
struct FileAccess {
  std::filesystem::perms mode;
  unsigned group;
  std::string acl;  // the access ACL as the system keeps it ("system.posix_acl_access"); empty:
                    // none
};

// A document read whole, with the access of the file it was read from (none when that cannot be
// told).
struct ReadDocument {
  std::string bytes;
  std::optional<FileAccess> access;
};

// Reads the whole file `path` (a link is followed) and the access of the very file read.
// Throws FileWriteError (Read) naming `path` and the system's reason.
ReadDocument readDocument(const std::filesystem::path& path);

// A copy of a document kept beside it while the document is replaced (config.json~), held under
// an exclusive advisory lock from construction until `remove` or destruction; the system releases
// the lock when the process ends. Taking the lock first lets the owner read the document and
// write it back with no other holder changing it in between.
class LockedCopy {
 public:
  // Opens `path`, created empty and owner-only (0600) where it is missing, and locks it; a copy
  // that another live process holds locked is waited for. Throws FileWriteError (Create).
  explicit LockedCopy(const std::filesystem::path& path);
  // Releases the lock; the file stays unless `remove` took it, or unless this object created it
  // and never wrote it (the document could not be read): then it is removed.
  ~LockedCopy();
  LockedCopy(const LockedCopy&) = delete;
  LockedCopy& operator=(const LockedCopy&) = delete;

  // Puts `bytes` in place of the file's content, as a new file ("<path>.sorvo-tmp-XXXXXX",
  // created owner-only and given its mode before its first byte, then renamed over `path` and
  // held locked from then on), so that nobody who had the old file open reads the new bytes. The
  // new file gives no more access than `original` (narrowed as `FileAccess` says, with no ACL,
  // setuid, setgid or sticky bit), owner-only (0600) when that is unknown. Throws FileWriteError
  // (Create, Write or Rename); the file at `path` is then left as it was.
  void write(std::string_view bytes, const std::optional<FileAccess>& original);

  // Removes the file while still holding it locked. A file already gone is no error.
  // Throws std::filesystem::filesystem_error when the removal fails.
  void remove();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;  // made by this object
  bool written_ = false;
};

// Removes the file `path` (not a link or a folder) when no process holds it locked, as a
// LockedCopy or a temporary file of a write does, and `removable()`, asked while `path` is held
// locked here, says so. Returns true when `path` was removed; false when it is missing, in use,
// not removable, or its removal failed, with the system's reason in `error` in the last case.
bool removeIfAbandoned(const std::filesystem::path& path, const std::function<bool()>& removable,
                       std::error_code& error);
