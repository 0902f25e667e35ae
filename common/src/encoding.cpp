#include "kelvo/common/encoding.hpp"

#include <sodium.h>

#include "kelvo/common/error.hpp"

namespace kelvo {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // The decoder stops at the first byte that is not base64; `end` shows
  // whether that was the end of the text.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    throw Error("invalid standard base64");
  }
  bytes.resize(len);
  return bytes;
}

}  // namespace kelvo
