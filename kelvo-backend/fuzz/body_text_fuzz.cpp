// A reply's Content-Type (up to the first line end) and its body (the rest),
// as a server might send them, turned into the text of an error message:
// whatever the charset names and whatever the bytes, the text is UTF-8 and
// at most three bytes for each byte of the body, with one U+FFFD more.
#include <cstdint>
#include <span>
#include <string_view>

#include "http_text.hpp"
#include "kelvo/common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = std::min(input.find('\n'), size);
  const std::string_view content_type = input.substr(0, line_end);
  const auto body = std::span<const std::uint8_t>(data, size).subspan(std::min(line_end + 1, size));
  const std::string text = kelvo::backend::decode_body_text(body, content_type);
  if (!kelvo::is_utf8(text)) __builtin_trap();
  if (text.size() > 3 * body.size() + 3) __builtin_trap();
  return 0;
}
