/*
 * Works out the access a file gives from its stat and access ACL. It also computes the permissions
 * a new file may take from that access, and the mode a file created in a folder gets. accessOf
 * produces the FileAccess that narrowedPermissions consumes, with a Succession saying whether the
 * new file is in place and keeps the owner and group. createdFileMode stands apart: it reads the
 * folder's default ACL or falls back to the umask.
 */
#include "common/file_access.h"

#include <sys/xattr.h>

#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr mode_t kCreatedFileMode = 0666;  // the mode a new file is asked for when none is given

// The umask of the process, read from the system's account of it where it gives one, so that
// no other thread sees it changed.
mode_t processUmask() {
  // The status line reads "Umask:" then octal digits. stoul skips the whitespace after the
  // six-character prefix, so a tab and 0022 give 022.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  // Without that line, umask is set to 077 and at once restored, so the returned old value is the
  // mask.
  const mode_t mask = umask(077);
  umask(mask);
  return mask;
}

}  // namespace

FileAccess accessOf(const struct stat& st, const AttributeRead& readAcl) {
  // 07777 keeps the setuid, setgid and sticky bits and rwx, and drops the file type bits of
  // st_mode.
  FileAccess access{fs::perms(st.st_mode & 07777), st.st_gid, {}};
  // An ACL that cannot be read, or that is present but unparsable, leaves only the owner's bits:
  // 0644 becomes 0600. owner_all also drops the special bits.
  if (!readAttribute(readAcl, access.acl) || (!access.acl.empty() && !parseAcl(access.acl))) {
    access.mode &= fs::perms::owner_all;
    access.acl.clear();
  }
  return access;
}

Permissions narrowedPermissions(const FileAccess& old, const Succession& succession) {
  const mode_t mode = static_cast<mode_t>(old.mode & fs::perms::mask);
  // The sticky bit needs only inPlace. Setuid and setgid need all three flags.
  mode_t special = succession.inPlace ? (mode & S_ISVTX) : 0;
  if (succession.inPlace && succession.sameOwner && succession.sameGroup) {
    special |= mode & (S_ISUID | S_ISGID);
  }
  const mode_t owner = (mode >> 6) & 07;
  const mode_t group = (mode >> 3) & 07;
  const mode_t other = mode & 07;
  // A malformed ACL is treated as none here.
  std::vector<AclEntry> acl = parseAcl(old.acl).value_or(std::vector<AclEntry>{});
  // With no mask entry, 07 leaves the group-class entries unlimited.
  const mode_t mask = aclPerm(acl, kMask, 07);
  if (!acl.empty() && succession.inPlace) {
    if (!succession.sameGroup) {
      // Former group members now count as others, so others are capped at what group:: gave
      // through the mask. With group:: 0, mask 4 and other 4, others become 0 and the mode is
      // 0640.
      const mode_t groupObj = aclPerm(acl, kGroupObj, 0) & mask;
      for (AclEntry& e : acl) {
        if (e.tag == kGroupObj) e.perm = 0;
        if (e.tag == kOther) e.perm &= groupObj;
      }
    }
    // The ACL sets the bits: the owner's from `user::`, the group's from the mask (or `group::`).
    return {special | (aclPerm(acl, kUserObj, owner) << 6) |
                (aclPerm(acl, kMask, aclPerm(acl, kGroupObj, 0)) << 3) | aclPerm(acl, kOther, 0),
            aclBytes(acl)};
  }
  // Reached in place or not. Without an ACL and with the same group, the bits are kept.
  if (acl.empty() && succession.sameGroup) {
    return {special | (owner << 6) | (group << 3) | other, {}};
  }
  // Every non-in-place ACL case and every group change without an ACL ends here. Without an ACL,
  // 0754 gives 4 & 5 = 4, hence 0744. With an ACL, each group-class entry through the mask cuts
  // further: a named user with 0 yields 0600.
  mode_t everyone = other & (acl.empty() ? group : 07);
  for (const AclEntry& e : acl) {
    if (e.tag == kGroupObj || e.tag == kUser || e.tag == kGroup) everyone &= e.perm & mask;
  }
  return {special | (owner << 6) | (everyone << 3) | everyone, {}};
}

mode_t createdFileMode(const fs::path& folder) {
  // An empty folder means the current directory.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  std::string bytes;
  const bool read = readAttribute(
      [&](void* buffer, std::size_t size) {
        return getxattr(dir.c_str(), kDefaultAcl, buffer, size);
      },
      bytes);
  // A missing, unreadable, empty or malformed default ACL all fall back to 0666 less the umask.
  const std::optional<std::vector<AclEntry>> acl =
      read && !bytes.empty() ? parseAcl(bytes) : std::nullopt;
  if (!acl) return kCreatedFileMode & ~processUmask();
  // The group bits come from the mask, or from group:: without one. & 0666 then drops execute:
  // user 7, mask 5 and other 5 give 0755 & 0666 = 0644.
  const mode_t group = aclPerm(*acl, kMask, aclPerm(*acl, kGroupObj, 0));
  return ((aclPerm(*acl, kUserObj, 0) << 6) | (group << 3) | aclPerm(*acl, kOther, 0)) &
         kCreatedFileMode;
}
