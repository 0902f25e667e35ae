// Values the wg command derives from its textual inputs: the --backend-resolve
// pins and the server's public key. Pure functions: no I/O, no logging.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/backend/backend_client.hpp"

namespace kelvo::client {

// Entries of the form HOST:IP[:PORT] or HOST:[IPv6][:PORT] (port 443 when not
// given), in order. The first entry that fails throws, and no pin is returned.
std::vector<backend::ResolvePin> parse_backend_resolve(std::span<const std::string> entries);

// 64 hex digits (white space around them ignored) to the 32-byte server key.
std::array<std::uint8_t, 32> parse_server_public_key(std::string_view text);

}  // namespace kelvo::client
