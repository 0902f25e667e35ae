// The encodings a reply may name for its body: exactly those of the WHATWG
// Encoding Standard, by its labels, which is what HTTP clients accept. Any
// other name is no encoding, so a server cannot pick any other decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::backend {

// The standard's name of the encoding `label` names ("windows-1252" for
// " Latin1 "): ASCII white space around the label and ASCII case do not
// count. Nothing for a label the standard does not list.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` in the encoding of that name (one encoding_for_label gives) as
// UTF-8 text, each undecodable sequence becoming U+FFFD.
std::string decode_as(std::string_view encoding, std::span<const std::uint8_t> bytes);

}  // namespace kelvo::backend
