/*
 * Tests the three list builders on parsed JSON snippets. The tests cover which elements become
 * items, the ordering and de-duplication of album artworks, and song URL rewriting through
 * cache_url, mimetype and s3_url. They also check that unreadable values throw Json::LogicError
 * without changing the total. The fixture restores the status record and the URL globals after
 * each test.
 */
#include "filemanager/media_lists.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/globals.h"
#include "filemanager/status_file.h"

namespace {

// Parses the text into a document; every input in these tests is valid JSON.
Json::Value parse(const std::string& text) {
  Json::Value doc;
  std::istringstream(text) >> doc;
  return doc;
}

// Renders a list as "(id,url)" pairs back to back, so an expected list is one string and a
// mismatch prints whole.
std::string show(const MediaList& list) {
  std::string out;
  for (const auto& [id, url] : list) {
    out += '(';
    out += std::to_string(id);
    out += ',';
    out += url;
    out += ')';
  }
  return out;
}

class MediaLists : public ::testing::Test {
 protected:
  // Restores the record and every URL global the tests change, so later tests see the defaults.
  void TearDown() override {
    resetStatus();
    s3_url = kBucketUrlHttp;
    cache_url.clear();
    mimetype.clear();
  }
};

TEST_F(MediaLists, BuildsEachCategoryFromItsArray) {
  struct Case {
    std::string snapshot;
    std::string spots, albums, songs;
  };
  const std::string b2 = kBucketUrlHttps;
  // Each row checks all three categories of one document, and an empty string means an empty list.
  // The HTTPS bucket row shows getS3Url moving an artwork onto the HTTP bucket URL, the s3_url
  // default.
  const Case cases[] = {
      {"{}", "", "", ""},
      {R"({"snapshot": {}})", "", "", ""},
      {R"({"snapshot": {"spots": [{"id": 1, "url": "s/1"}, {"id": 1, "url": "s/1"}]}})",
       "(1,s/1)(1,s/1)", "", ""},
      // missing members and null elements still give items
      {R"({"snapshot": {"songs": [{"url": "m/2"}, {"id": 3}, null]}})", "", "", "(0,m/2)(3,)(0,)"},
      // an object's member values, in the order of their names
      {R"({"snapshot": {"spots": {"b": {"id": 2, "url": "x"}, "a": {"id": 1, "url": "y"}}}})",
       "(1,y)(2,x)", "", ""},
      // sorted by id then URL bytes, each pair once
      {R"({"snapshot": {"albums": [{"id": 5, "artwork_url": "a/2.jpg"},
          {"id": 3, "artwork_url": "a/1.jpg"}, {"id": 5, "artwork_url": "a/2.jpg"},
          {"id": 5, "artwork_url": "a/10.jpg"}, {"id": -1, "artwork_url": "a/0.jpg"}]}})",
       "", "(-1,a/0.jpg)(3,a/1.jpg)(5,a/10.jpg)(5,a/2.jpg)", ""},
      // URLs equal after normalising are repeated items
      {R"({"snapshot": {"albums": [{"id": 7, "artwork_url": "a/7.jpg?v=1"},
          {"id": 7, "artwork_url": "a/7.jpg?v=2"}, {"id": 7, "artwork_url": "a/8.jpg"}]}})",
       "", "(7,a/7.jpg)(7,a/8.jpg)", ""},
      {R"({"snapshot": {"albums": [{"id": 1, "artwork_url": ")" + b2 + R"(x.jpg"}]}})", "",
       "(1," + std::string(kBucketUrlHttp) + "x.jpg)", ""},
      // numbers and booleans read as text and integers
      {R"({"snapshot": {"spots": [{"id": true, "url": 12}, {"id": 2.9, "url": false}]}})",
       "(1,12)(2,false)", "", ""},
      {R"({"snapshot": {"spots": "not a list", "songs": 4}})", "", "", ""},
  };
  // All three builders run on each document, so the totals of absent categories are checked too.
  for (const auto& c : cases) {
    const Json::Value doc = parse(c.snapshot);
    const MediaList spots = getSpotsUrls(&doc);
    const MediaList albums = getAlbumsUrls(&doc);
    const MediaList songs = getSongsUrls(&doc);
    EXPECT_EQ(c.spots, show(spots)) << c.snapshot;
    EXPECT_EQ(c.albums, show(albums)) << c.snapshot;
    EXPECT_EQ(c.songs, show(songs)) << c.snapshot;
    // Each total equals the size of the returned list, taken after de-duplication for albums.
    EXPECT_EQ(static_cast<int>(spots.size()), status.spotsTotal);
    EXPECT_EQ(static_cast<int>(albums.size()), status.albumsTotal);
    EXPECT_EQ(static_cast<int>(songs.size()), status.songsTotal);
  }
}

TEST_F(MediaLists, SongsMoveOntoTheCacheAndGetTheSuffix) {
  const Json::Value doc = parse(
      R"({"snapshot": {"songs": [{"id": 9, "url": "http://storage.example.com/sorvo-media/m/9 x?s=1"}]}})");
  // With neither cache_url nor mimetype set, the URL keeps its path and loses only the space and
  // the query string.
  EXPECT_EQ("(9,http://storage.example.com/sorvo-media/m/9x)", show(getSongsUrls(&doc)));
  cache_url = "http://cache.test/";
  mimetype = ".mp3";
  // With both set, only the file name remains, placed under cache_url with the suffix appended.
  EXPECT_EQ("(9,http://cache.test/9x.mp3)", show(getSongsUrls(&doc)));
  cache_url.clear();
  s3_url = "http://mirror.test/";
  // Without a cache, a changed s3_url becomes the prefix while the suffix still applies.
  EXPECT_EQ("(9,http://mirror.test/9x.mp3)", show(getSongsUrls(&doc)));
}

TEST_F(MediaLists, UnreadableValuesRaiseAndLeaveTheTotal) {
  // Rows: an element that is not an object, a string id, an id past the int32 range, an array URL,
  // and a snapshot that is text rather than an object.
  const std::string cases[] = {
      R"({"snapshot": {"spots": [3]}})",
      R"({"snapshot": {"spots": [{"id": "12", "url": "x"}]}})",
      R"({"snapshot": {"spots": [{"id": 4294967296, "url": "x"}]}})",
      R"({"snapshot": {"spots": [{"id": 1, "url": ["x"]}]}})",
      R"({"snapshot": "text"})",
  };
  for (const auto& c : cases) {
    // A preset total shows that a throw leaves it unchanged.
    status.spotsTotal = 77;
    const Json::Value doc = parse(c);
    EXPECT_THROW(getSpotsUrls(&doc), Json::LogicError) << c;
    EXPECT_EQ(77, status.spotsTotal) << c;
  }
}

}  // namespace
