// Reply bodies as text for error messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::backend {

// Decoded with the charset a Content-Type value names; UTF-8 when it names
// none or one that is no label of the Encoding Standard. Undecodable bytes
// become U+FFFD.
std::string decode_body_text(std::span<const std::uint8_t> body, std::string_view content_type);

}  // namespace kelvo::backend
