// The copying forms of the packet steps, bytes in and bytes out, for the
// tests, fuzz targets and benchmarks that hold packets as bytes; the product
// seals, opens and obfuscates each packet in its buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kelvo/core/crypto.hpp"
#include "kelvo/core/obfuscation/obfuscator.hpp"
#include "kelvo/core/types.hpp"

namespace kelvo::core {

// As seal_packet_in_place, on a copy of `plaintext`.
Sealed seal_packet(SessionCrypto& crypto, std::span<const std::uint8_t> plaintext);
// As open_packet_in_place, on a copy of `sealed`.
Sealed open_packet(SessionCrypto& crypto, std::span<const std::uint8_t> sealed);
Bytes obfuscate(const Obfuscator& obfuscator, std::span<const std::uint8_t> packet);
// None when the body is shorter than 2 bytes or its pad count exceeds the rest.
std::optional<Bytes> deobfuscate(const Obfuscator& obfuscator, std::span<const std::uint8_t> body);

}  // namespace kelvo::core
