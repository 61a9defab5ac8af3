/*
 * Tests the ACL byte layout and readAttribute. One test round-trips entries through aclBytes and
 * parseAcl and checks aclPerm with a default. One feeds parseAcl bytes that are not an ACL. Two
 * drive readAttribute with fake read functions to check the retry when the attribute grows and how
 * each errno is classed.
 */
#include "common/acl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

TEST(Acl, ReadsBackTheEntriesItWrites) {
  // Entries without a named id carry 0xFFFFFFFF, which must survive the round trip unchanged.
  const std::vector<AclEntry> entries{{kUserObj, 6, 0xFFFFFFFF},
                                      {kUser, 4, 65534},
                                      {kGroupObj, 0, 0xFFFFFFFF},
                                      {kMask, 4, 0xFFFFFFFF},
                                      {kOther, 0, 0xFFFFFFFF}};
  const std::string bytes = aclBytes(entries);
  // Five entries must make exactly 44 bytes: no padding and no terminator.
  ASSERT_EQ(4u + 8u * entries.size(), bytes.size());
  const auto parsed = parseAcl(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(entries, *parsed);
  EXPECT_EQ(4u, aclPerm(*parsed, kUser, 7));
  // No kGroup entry exists, so the third argument is returned as is.
  EXPECT_EQ(7u, aclPerm(*parsed, kGroup, 7)) << "a tag the ACL lacks gives the default";
}

TEST(Acl, RefusesBytesThatAreNoAcl) {
  // Changing the low version byte makes the header read as 1 instead of 2.
  std::string wrongVersion = aclBytes({{kUserObj, 6, 0}});
  wrongVersion[0] = 1;
  // Nine bytes: the header plus 5 of an entry's 8 bytes.
  const std::string truncated = aclBytes({{kUserObj, 6, 0}}).substr(0, 9);
  for (const std::string& bytes :
       {std::string(), std::string("\2\0\0", 3), wrongVersion, truncated}) {
    EXPECT_FALSE(parseAcl(bytes)) << bytes.size() << " bytes";
  }
}

TEST(ReadAttribute, ReadsAValueThatGrowsBetweenItsSizeAndItsRead) {
  std::string stored = "abc";
  int reads = 0;
  // The null-buffer call reports the current size. The first filled read grows the value to six
  // bytes and fails with ERANGE. This forces readAttribute back to a new size query, which then
  // reports 6.
  const AttributeRead read = [&](void* buffer, std::size_t size) -> ssize_t {
    if (buffer == nullptr) return static_cast<ssize_t>(stored.size());
    if (++reads == 1) {
      stored = "abcdef";  // grown meanwhile
      errno = ERANGE;
      return -1;
    }
    if (size < stored.size()) {
      errno = ERANGE;
      return -1;
    }
    stored.copy(static_cast<char*>(buffer), stored.size());
    return static_cast<ssize_t>(stored.size());
  };
  std::string value;
  ASSERT_TRUE(readAttribute(read, value));
  EXPECT_EQ("abcdef", value);
}

TEST(ReadAttribute, TellsNoneFromAFailure) {
  struct Case {
    int error;
    bool ok;
  };
  for (const Case& c :
       {Case{ENODATA, true}, Case{ENOTSUP, true}, Case{EACCES, false}, Case{EIO, false}}) {
    // Every call fails, the size query included, so the error comes from the first call.
    const AttributeRead read = [&](void*, std::size_t) -> ssize_t {
      errno = c.error;
      return -1;
    };
    std::string value = "old";
    EXPECT_EQ(c.ok, readAttribute(read, value)) << c.error;
    // The prior content "old" is cleared whether the error counts as no attribute or as a failure.
    EXPECT_EQ("", value) << c.error;
  }
}

}  // namespace
