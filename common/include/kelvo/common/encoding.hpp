// Bytes as hexadecimal and base64 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// The value of one hexadecimal digit of either case; -1 for any other byte.
int hex_digit_value(char c);

// Two digits of "0123456789abcdef" per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard base64 exactly: the RFC 4648 alphabet with "+" and "/", "="
// padding present and canonical (unused bits zero), nothing else in the text.
// Throws Error("invalid standard base64").
std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace kelvo
