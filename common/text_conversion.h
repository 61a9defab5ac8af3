// Text conversions: UTF-8 byte strings to and from 16-bit wide text (characters up to U+FFFF
// only), and LF line ends to CR LF.
#pragma once

#include <string>

// UTF-8 to wide text, one unit per character. A trailing incomplete character is dropped.
// Throws std::range_error("wstring_convert::from_bytes") on any invalid or four-byte sequence.
std::u16string s2ws(const std::string& text);

// Wide text to UTF-8. Throws std::range_error("wstring_convert::to_bytes") on a surrogate unit.
std::string ws2s(const std::u16string& wide);

// `text` with every LF written as CR LF, the line end of the files that the Windows programs
// wrote in text mode.
std::string withCrLf(const std::string& text);
