/*
 * Tests both URL functions with a fixture that points s3_url, cache_url and mimetype at test
 * values, so each expected result shows which base was applied. Each table row names its input in
 * the failure message. TearDown puts s3_url back to the built-in http bucket URL and empties the
 * other two settings.
 */
#include "common/storage_url.h"

#include <gtest/gtest.h>

#include "common/globals.h"

namespace {

// Sets the storage settings for one test and restores the built-in ones afterwards.
class StorageUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    s3_url = "http://mirror.test/base/";
    cache_url = "http://cache.test/c/";
    mimetype = ".mp3";
  }
  void TearDown() override {
    s3_url = kBucketUrlHttp;
    cache_url.clear();
    mimetype.clear();
  }
  const std::string b1 = kBucketUrlHttp;
  const std::string b2 = kBucketUrlHttps;
};

struct Case {
  std::string in;
  std::string want;
};

TEST_F(StorageUrls, GetS3UrlRewritesBucketUrls) {
  // The rows cover both bucket prefixes, other hosts, input of blanks only, empty input, repeated
  // prefixes, a bucket URL hidden in the query and tabs. A row that ends in "/" once the query is
  // gone yields empty text.
  const Case cases[] = {
      {b2 + "media/12 34.mp3?sig=x", "http://mirror.test/base/media/1234.mp3"},
      {b1 + "a/b.mp3", "http://mirror.test/base/a/b.mp3"},
      {b1 + "a/", ""},
      {"http://other.test/x.mp3", "http://other.test/x.mp3"},
      {"   ", ""},
      {"", ""},
      {b1 + "x/" + b1 + "y", b1 + "x/http://mirror.test/base/y"},  // only the last occurrence
      {b1 + "x" + b2 + "y", "http://mirror.test/base/xhttp://mirror.test/base/y"},
      {"http://other.test/a%20b.mp3", "http://other.test/a%20b.mp3"},
      {b1 + "folder/?list=1", ""},
      {"http://other.test/a?u=" + b2, "http://other.test/a"},  // a bucket URL in the query
      {"\thttp://other.test/a b", "\thttp://other.test/ab"},   // only blanks are removed
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, getS3Url(c.in)) << c.in;
}

TEST_F(StorageUrls, GetS3UrlWithEmptyBaseLeavesThePathInsideTheBucket) {
  s3_url.clear();
  // With an empty base the bucket prefix is replaced by nothing, so only the path inside the
  // bucket is left.
  EXPECT_EQ("a/b.mp3", getS3Url(b1 + "a/b.mp3"));
}

TEST_F(StorageUrls, GetS3UrlWithBuiltInBaseTurnsHttpsIntoHttp) {
  s3_url = kBucketUrlHttp;
  EXPECT_EQ(b1 + "m/1.mp3", getS3Url(b2 + "m/1.mp3"));
  EXPECT_EQ(b1 + "m/1.mp3", getS3Url(b1 + "m/1.mp3"));
}

TEST_F(StorageUrls, GetCleanUrlRebasesTheFileName) {
  const std::string in = b2 + "media/1234?v=2";
  struct Switches {
    bool toCache, addMimetype;
    std::string want;
  };
  // With both switches off the bucket prefix stays, because getCleanUrl performs no bucket
  // replacement.
  const Switches cases[] = {
      {false, false, b2 + "media/1234"},
      {true, false, "http://cache.test/c/1234"},
      {false, true, "http://mirror.test/base/1234.mp3"},
      {true, true, "http://cache.test/c/1234.mp3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, getCleanUrl(in, c.toCache, c.addMimetype))
        << c.toCache << " " << c.addMimetype;
  }
}

TEST_F(StorageUrls, GetCleanUrlEdgeCases) {
  EXPECT_EQ("", getCleanUrl("", false, false));
  EXPECT_EQ("http://cache.test/c/name.mp3", getCleanUrl("name", true, true));
  // The name after the last "/" is empty, so the result is cache_url alone; it ends in "/" and
  // becomes empty. On the next line the ".mp3" suffix keeps it.
  EXPECT_EQ("", getCleanUrl("http://x.test/folder/", true, false));  // cache_url ends in "/"
  EXPECT_EQ("http://mirror.test/base/.mp3", getCleanUrl("http://x.test/folder/", false, true));
  EXPECT_EQ("http://x.test/a", getCleanUrl("http://x.test/ a?q", false, false));
}

}  // namespace
