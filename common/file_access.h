// Who may open a file the programs write: the access of the file it replaces, and the one rule by
// which a new file is narrowed to it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/acl.h"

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

// The access of a file of the status `st` whose access ACL `readAcl` reads. Where that ACL cannot
// be read, owner-only: the owner's bits of its mode and no ACL.
FileAccess accessOf(const struct stat& st, const AttributeRead& readAcl);

// How a new file stands to the file whose access it is narrowed to.
struct Succession {
  bool inPlace;    // it replaces that very file; else it is another (a link's target, a copy)
  bool sameOwner;  // it has that file's owner
  bool sameGroup;  // it has that file's group
};

// What a new file is given: permission bits, and an access ACL (empty: none).
struct Permissions {
  mode_t mode;
  std::string acl;
};

// The narrowing rule of every file the programs write from another's access: the permissions of
// a new file that give no account but its owner access that `old` did not give.
// - Setuid and setgid only in place with the same owner and group; sticky only in place.
// - The owner's bits as they are.
// - In place, with an ACL: the ACL, its `group::` entry emptied where the group is not the same,
//   and the others' entry then kept to no more than that entry gave.
// - With the same group and no ACL: the group's and the others' bits as they are.
// - Otherwise no ACL, and the group and the others alike get what every account but the owner
//   had: the others' bits, no more than the group's bits or, with an ACL, than each entry of the
//   group class (`group::`, named users and groups) through the mask.
Permissions narrowedPermissions(const FileAccess& old, const Succession& succession);

// The permission bits that a file created in `folder` with mode 0666 gets: the folder's default
// ACL masked by that mode where the folder has one, else that mode less the process's umask.
mode_t createdFileMode(const std::filesystem::path& folder);
