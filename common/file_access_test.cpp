/*
 * Table-driven tests of narrowedPermissions and of accessOf. Each row pairs an old mode, an
 * optional ACL built by aclOf and a Succession with the mode and ACL bytes expected. This covers
 * kept, lost owner, lost group, and copies beside the file with and without ACLs. A second test
 * feeds accessOf fake ACL readers that fail, return junk or return a valid ACL, and checks the
 * owner-only fallback.
 */
#include "common/file_access.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The id stored in entries that name no user or group.
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr unsigned kGroupId = 100;

// An ACL naming the user 1000 with `named`, `group::` with `group` and a mask of `mask`.
std::string aclOf(mode_t owner, mode_t named, mode_t group, mode_t mask, mode_t other) {
  // The entry order is fixed. Expected ACLs are compared byte for byte, and narrowedPermissions
  // keeps the entries in their original order.
  return aclBytes({{kUserObj, static_cast<std::uint16_t>(owner), kNoId},
                   {kUser, static_cast<std::uint16_t>(named), 1000},
                   {kGroupObj, static_cast<std::uint16_t>(group), kNoId},
                   {kMask, static_cast<std::uint16_t>(mask), kNoId},
                   {kOther, static_cast<std::uint16_t>(other), kNoId}});
}

// The one narrowing rule, case by case. Each row says which accounts the old file let in and
// what the new one may give: never more to anyone but its owner.
TEST(NarrowedPermissions, GivesNoAccountButTheOwnerMoreThanTheOldFileGave) {
  struct Case {
    const char* what;
    mode_t mode;
    std::string acl;
    Succession succession;
    mode_t want;
    std::string wantAcl;
  };
  // The five ways a new file can stand to the old one that the table uses.
  const Succession kept{.inPlace = true, .sameOwner = true, .sameGroup = true};
  const Succession groupLost{.inPlace = true, .sameOwner = true, .sameGroup = false};
  const Succession ownerLost{.inPlace = true, .sameOwner = false, .sameGroup = true};
  const Succession besideSameGroup{.inPlace = false, .sameOwner = false, .sameGroup = true};
  const Succession besideOtherGroup{.inPlace = false, .sameOwner = false, .sameGroup = false};
  // Row "in place with an ACL, group lost, both read": group:: is 4 through mask 4, so other stays
  // 4 & 4 = 4 and group:: is set to 0. The mode takes its group bits from the mask (4) and other
  // 4, giving 0644.
  const std::vector<Case> cases{
      {"replaced as it was", 0640, "", kept, 0640, ""},
      {"setuid, setgid and sticky kept in place", 07750, "", kept, 07750, ""},
      {"owner lost: no setuid or setgid", 06750, "", ownerLost, 0750, ""},
      {"group lost: the group gets what the others had", 0640, "", groupLost, 0600, ""},
      {"group lost, others narrower than group", 0754, "", groupLost, 0744, ""},
      {"group lost, group narrower than others", 0704, "", groupLost, 0700, ""},
      {"a copy beside, same group", 04755, "", besideSameGroup, 0755, ""},
      {"a copy beside, another group", 0664, "", besideOtherGroup, 0644, ""},
      {"in place with an ACL, kept", 0640, aclOf(6, 4, 0, 4, 0), kept, 0640, aclOf(6, 4, 0, 4, 0)},
      {"in place with an ACL, group lost: its members, now others, stay shut out", 0644,
       aclOf(6, 4, 0, 4, 4), groupLost, 0640, aclOf(6, 4, 0, 4, 0)},
      {"in place with an ACL, group lost, both read", 0644, aclOf(6, 4, 4, 4, 4), groupLost, 0644,
       aclOf(6, 4, 0, 4, 4)},
      {"a copy of a file whose ACL shuts a user out", 0604, aclOf(6, 0, 4, 4, 4), besideSameGroup,
       0600, ""},
      {"a copy of a file whose ACL lets a user in", 0644, aclOf(6, 4, 4, 4, 4), besideSameGroup,
       0644, ""},
  };
  for (const Case& c : cases) {
    // kGroupId fills FileAccess::group, which narrowedPermissions does not read; group sameness
    // comes only from the Succession.
    const FileAccess old{fs::perms(c.mode), kGroupId, c.acl};
    const Permissions got = narrowedPermissions(old, c.succession);
    // The mode is printed in octal so a mismatch reads like the table.
    EXPECT_EQ(c.want, got.mode) << c.what << ": 0" << std::oct << got.mode;
    EXPECT_EQ(c.wantAcl, got.acl) << c.what;
  }
}

TEST(AccessOf, AFileWhoseAclCannotBeReadCountsAsOwnerOnly) {
  // The file type bits are set too, and accessOf must drop them.
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_gid = kGroupId;
  // Fails every call, the size query included, with the given errno.
  const auto failing = [](int error) {
    return [error](void*, std::size_t) -> ssize_t {
      errno = error;
      return -1;
    };
  };
  const std::string junk = "not an acl";
  // Reports the size for a null buffer and otherwise copies all bytes, ignoring the size passed.
  const auto returning = [](const std::string& bytes) {
    return [bytes](void* buffer, std::size_t) -> ssize_t {
      if (buffer != nullptr) bytes.copy(static_cast<char*>(buffer), bytes.size());
      return static_cast<ssize_t>(bytes.size());
    };
  };
  // ENODATA counts as no ACL, so the mode stays 0644.
  EXPECT_EQ(fs::perms(0644), accessOf(st, failing(ENODATA)).mode) << "no ACL";
  // EACCES is a failure, so only the owner's bits remain.
  EXPECT_EQ(fs::perms(0600), accessOf(st, failing(EACCES)).mode) << "unreadable ACL";
  const FileAccess malformed = accessOf(st, returning(junk));
  // The ten junk bytes leave 6 after the header, not a multiple of 8, so parseAcl refuses them.
  EXPECT_EQ(fs::perms(0600), malformed.mode) << "malformed ACL";
  EXPECT_EQ("", malformed.acl);
  const std::string acl = aclOf(6, 4, 4, 4, 4);
  // A valid ACL is stored as the exact bytes read.
  EXPECT_EQ(acl, accessOf(st, returning(acl)).acl);
}

}  // namespace
