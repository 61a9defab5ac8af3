/*
 * Converts between UTF-8 bytes and 16-bit units by hand, for characters up to U+FFFF only, and
 * writes CR before each LF. Errors are thrown as std::range_error with the texts that
 * std::wstring_convert uses, and the tests match on those texts.
 */
#include "common/text_conversion.h"

#include <stdexcept>

namespace {

[[noreturn]] void failFromBytes() { throw std::range_error("wstring_convert::from_bytes"); }

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

std::u16string s2ws(const std::string& text) {
  std::u16string wide;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead <= 0x7F) {
      wide.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Leads C2..DF start two-byte forms. C0 and C1 could only form overlong sequences, so they
    // fall to the error branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else {
      failFromBytes();  // continuation byte, C0/C1, four-byte lead or F5..FF
    }
    // Check the bytes that are there; a valid but unfinished character at the end is dropped.
    for (std::size_t k = 1; k < length; ++k) {
      // This check runs before any decoding. A truncated tail such as "ab" followed by C3
      // therefore returns "ab" without reading past the end.
      if (i + k >= size) return wide;
      const unsigned char next = bytes[i + k];
      if (!isContinuation(next)) failFromBytes();
      // E0 followed by a byte below A0 would encode a value below U+0800, which is an overlong
      // form.
      if (k == 1 && lead == 0xE0 && next < 0xA0) failFromBytes();
    }
    char16_t unit = 0;
    if (length == 2) {
      unit = static_cast<char16_t>(((lead & 0x1F) << 6) | (bytes[i + 1] & 0x3F));
    } else {
      unit = static_cast<char16_t>(((lead & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) |
                                   (bytes[i + 2] & 0x3F));
    }
    wide.push_back(unit);
    i += length;
  }
  return wide;
}

std::string ws2s(const std::u16string& wide) {
  std::string text;
  text.reserve(wide.size());
  for (const char16_t unit : wide) {
    // Each surrogate unit is rejected on its own; a pair is never combined into a four-byte
    // sequence.
    if (unit >= 0xD800 && unit <= 0xDFFF) throw std::range_error("wstring_convert::to_bytes");
    if (unit <= 0x7F) {
      text.push_back(static_cast<char>(unit));
    } else if (unit <= 0x7FF) {
      text.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      text.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      text.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return text;
}

std::string withCrLf(const std::string& text) {
  std::string out;
  // The reserve assumes one CR per 16 bytes; text with more LFs simply grows the string.
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}
