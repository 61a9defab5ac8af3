/*
 * Reads extended attributes whole and converts POSIX ACLs between the bytes the system keeps and a
 * list of entries. The caller binds one getxattr-style call to a file and an attribute name, and
 * readAttribute uses it twice: once to learn the size, then to fill a buffer of that size.
 * parseAcl and aclBytes are inverses over the same little-endian layout. aclPerm looks up one
 * tag's bits in the parsed list, and removeAccessAcl drops an open file's access ACL.
 */
#include "common/acl.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::uint32_t kAclVersion = 2;
// A 4-byte version header, then 8 bytes per entry: tag 2, permission bits 2, id 4. Five entries
// make 4 + 40 = 44 bytes.
constexpr std::size_t kAclHeaderSize = 4, kAclEntrySize = 8;

}  // namespace

bool readAttribute(const AttributeRead& read, std::string& value) {
  value.clear();
  for (;;) {
    // A null buffer asks only for the size. Zero means the attribute exists but is empty, and a
    // negative value is an error with errno set.
    const ssize_t size = read(nullptr, 0);
    if (size > 0) {
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = read(value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<std::size_t>(got));
        return true;
      }
      // Goes back to the size query, so the buffer is resized to the new length. Any other error
      // of the second read falls through with errno intact.
      if (errno == ERANGE) continue;  // it grew between the two calls
    }
    // A size of zero counts as success with an empty value and leaves errno 0. ENODATA (no
    // attribute) and ENOTSUP (no support) are also reported as empty. errno is saved across
    // clear() so the caller sees the reason.
    const int error = size == 0 ? 0 : errno;
    value.clear();
    errno = error;
    return error == 0 || error == ENODATA || error == ENOTSUP;
  }
}

std::optional<std::vector<AclEntry>> parseAcl(const std::string& bytes) {
  const auto number = [&](std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // The byte is cast to unsigned char first, so a byte of 0x80 or more is not sign-extended.
      // Byte i is shifted by 8*i, so 02 00 00 00 gives 2.
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
  };
  // Rejects anything under 4 bytes, a partial trailing entry, or a version other than 2. A header
  // alone passes and yields an empty list. Nine bytes leave 5 after the header, and 5 % 8 != 0.
  if (bytes.size() < kAclHeaderSize || (bytes.size() - kAclHeaderSize) % kAclEntrySize != 0 ||
      number(0, 4) != kAclVersion) {
    return std::nullopt;
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = kAclHeaderSize; at < bytes.size(); at += kAclEntrySize) {
    entries.push_back({static_cast<std::uint16_t>(number(at, 2)),
                       static_cast<std::uint16_t>(number(at + 2, 2) & 07), number(at + 4, 4)});
  }
  return entries;
}

std::string aclBytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  // Entries are written as given, unchecked. An empty list gives the 4-byte header only.
  put(kAclVersion, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

mode_t aclPerm(const std::vector<AclEntry>& acl, std::uint16_t tag, mode_t absent) {
  const auto entry =
      std::find_if(acl.begin(), acl.end(), [&](const AclEntry& e) { return e.tag == tag; });
  // Only the first entry with the tag is seen.
  return entry == acl.end() ? absent : entry->perm;
}

bool removeAccessAcl(int fd) {
  // errno is read only when fremovexattr fails, since || stops at success.
  return fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
}
