/*
 * Tests the UTF-8 conversions at the edges of the one-, two- and three-byte forms, with their
 * error paths and exception texts. It also round-trips every unit up to U+FFFF except the
 * surrogates, and checks the LF to CR LF rewrite. Failure messages show the inputs as hex bytes.
 */
#include "common/text_conversion.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  char buffer[4];
  for (const unsigned char c : bytes) {
    // Each byte prints as two hex digits and a space. The four-byte buffer holds those three
    // characters plus the terminator.
    std::snprintf(buffer, sizeof buffer, "%02X ", c);
    out += buffer;
  }
  return out;
}

TEST(S2ws, ConvertsEachCharacterToOneUnit) {
  struct Case {
    std::string in;
    std::u16string want;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\x7F", u"\x7F"},
      {"\xC2\x80", u"\x0080"},
      {"\xDF\xBF", u"\x07FF"},
      {"\xE0\xA0\x80", u"\x0800"},
      {"S\xC3\xA3o Paulo", u"S\u00E3o Paulo"},
      {"\xEF\xBB\xBFx", u"\uFEFFx"},
      {"\xED\xA0\x80", std::u16string(1, char16_t(0xD800))},  // three-byte surrogate form
      {"\xEF\xBF\xBF", std::u16string(1, char16_t(0xFFFF))},
      {"ab\xC3", u"ab"},      // unfinished two-byte character dropped
      {"ab\xE2\x82", u"ab"},  // unfinished three-byte character dropped
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, s2ws(c.in)) << hex(c.in);
}

TEST(S2ws, RejectsInvalidSequences) {
  // The rows reach each rejecting branch: four-byte and F5..FF leads, stray continuation bytes,
  // C0/C1 leads, a non-continuation byte after a lead, and the E0 overlong form.
  const std::string cases[] = {
      "\xF0\x9F\x98\x80",  // above U+FFFF
      "\xF4",
      "a\x80",
      "\xBF",
      "\xC0\x80",
      "\xC1\xBF",
      "\xF5",
      "\xFF",
      "\xC3(",         // lead byte followed by a non-continuation
      "\xE0\x9F\x80",  // overlong three-byte form
      "\xE2\x28\xA1",
  };
  for (const auto& c : cases) {
    try {
      s2ws(c);
      // This line runs only when nothing was thrown. An exception of another type escapes the loop
      // and fails the test.
      ADD_FAILURE() << "no error for " << hex(c);
    } catch (const std::range_error& e) {
      EXPECT_STREQ("wstring_convert::from_bytes", e.what()) << hex(c);
    }
  }
}

TEST(Ws2s, WritesUtf8AndRejectsSurrogates) {
  EXPECT_EQ("", ws2s(u""));
  EXPECT_EQ("\xC2\x80\xE0\xA0\x80\xEF\xBF\xBF", ws2s(u"\x0080\x0800\xFFFF"));
  for (const char16_t unit :
       {char16_t(0xD800), char16_t(0xDBFF), char16_t(0xDC00), char16_t(0xDFFF)}) {
    try {
      ws2s(std::u16string(u"a") + unit);
      ADD_FAILURE() << "no error for unit " << int(unit);
    } catch (const std::range_error& e) {
      EXPECT_STREQ("wstring_convert::to_bytes", e.what());
    }
  }
}

TEST(TextConversion, RoundTripsEveryCharacterOutsideSurrogates) {
  std::u16string all;
  // The loop starts at 1, so the NUL unit is left out of the round trip.
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<char16_t>(c));
  }
  const std::string utf8 = ws2s(all);
  EXPECT_EQ(all, s2ws(utf8));
  EXPECT_EQ(utf8, ws2s(s2ws(utf8)));
  const std::string withMark = std::string("\xEF\xBB\xBF") + "abc";
  EXPECT_EQ(withMark, ws2s(s2ws(withMark)));
}

TEST(WithCrLf, WritesEveryLineFeedAsCrLf) {
  EXPECT_EQ("", withCrLf(""));
  EXPECT_EQ("a\r\nb\r\n", withCrLf("a\nb\n"));
  // An existing CR is kept, and a second CR goes before the LF.
  EXPECT_EQ("a\r\r\n", withCrLf("a\r\n"));  // as a text-mode write would store it
}

}  // namespace
