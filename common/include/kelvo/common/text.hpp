// Small text rules shared by several readers of user input: Unicode white
// space, decimal numbers with the failure reasons our users know, and UTF-16.
#pragma once

#include <cstdint>
#include <optional>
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

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::u16string utf16_from_utf8(std::string_view s);
// Appends the UTF-8 form of code point `cp`.
void append_utf8(std::string& out, char32_t cp);
// UTF-16 to UTF-8; none when `s` holds an unpaired surrogate.
std::optional<std::string> utf8_from_utf16(std::u16string_view s);

}  // namespace kelvo
