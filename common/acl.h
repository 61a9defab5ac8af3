// POSIX access control lists as the system keeps them in a file's extended attributes: reading
// them whole, and their bytes to and from entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The extended attribute of a file's access ACL, and of a folder's ACL for the files made in it.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// A getxattr, lgetxattr or fgetxattr call bound to one file and one attribute name: fills the
// buffer given (or, given none, tells the size) as those calls do.
using AttributeRead = std::function<ssize_t(void* buffer, std::size_t size)>;

// Reads a whole extended attribute (an ACL) through `read` into `value`: empty when the file has
// none or its file system keeps none. False, with errno set, when it cannot be read.
bool readAttribute(const AttributeRead& read, std::string& value);

// One entry of an ACL: its tag (`kUserObj` ...), permission bits (rwx) and the user or group id
// that `kUser` and `kGroup` entries name.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
  bool operator==(const AclEntry&) const = default;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;

// The entries of the ACL `bytes`: a 32-bit version (2), then per entry a tag and permission bits
// (16 bits each) and an id (32 bits), little-endian. Nothing when `bytes` is not such an ACL.
std::optional<std::vector<AclEntry>> parseAcl(const std::string& bytes);

// The ACL of `entries` as the system keeps it.
std::string aclBytes(const std::vector<AclEntry>& entries);

// The permission bits of the entry of the tag `tag` in `acl`, or `absent` when it has none.
mode_t aclPerm(const std::vector<AclEntry>& acl, std::uint16_t tag, mode_t absent);

// Removes the access ACL of the open file `fd`. A file without one, or a file system without
// ACLs, is no error. False, with errno set, when the removal fails.
bool removeAccessAcl(int fd);
