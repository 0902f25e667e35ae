// Small text rules shared by several readers of user input: Unicode white
// space, decimal numbers with the failure reasons our users know, the UTF-8
// check, and UTF-16.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo {

// `s` without the Unicode White_Space characters at either end. `s` is UTF-8;
// invalid sequences are never white space.
std::string_view trim_white_space(std::string_view s);

// A decimal number: an optional "+", then only ASCII digits, at most `max`.
// On failure, the reason: "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type".
struct DecimalParse {
  std::optional<std::uint64_t> value;
  std::string_view error;
};
DecimalParse parse_unsigned_decimal(std::string_view s, std::uint64_t max);

// UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. One check serves every text that arrives as bytes.
bool is_utf8(std::string_view s);
inline bool is_utf8(std::span<const std::uint8_t> s) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}
// The text with each broken sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);
inline std::string utf8_lossy(std::span<const std::uint8_t> s) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// `s` with its ASCII letters in lower case; other characters stay.
std::string ascii_lowercase(std::string_view s);

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::u16string utf16_from_utf8(std::string_view s);
// Appends the UTF-8 form of code point `cp`.
void append_utf8(std::string& out, char32_t cp);
// UTF-16 to UTF-8; none when `s` holds an unpaired surrogate.
std::optional<std::string> utf8_from_utf16(std::u16string_view s);

}  // namespace kelvo
