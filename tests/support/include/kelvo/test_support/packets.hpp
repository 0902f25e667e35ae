// Packet buffers from and to plain bytes, for tests that hand packets to the
// data plane's channels or look at what comes out of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::test_support {

inline core::PacketBuffer packet_of(std::span<const std::uint8_t> bytes) {
  return core::PacketBuffer::standalone_copy(bytes);
}

inline std::vector<std::uint8_t> bytes_of(const core::PacketBuffer& packet) {
  return {packet.data().begin(), packet.data().end()};
}

inline std::optional<std::vector<std::uint8_t>> bytes_of(const std::optional<core::PacketBuffer>& packet) {
  if (!packet) return std::nullopt;
  return bytes_of(*packet);
}

}  // namespace kelvo::test_support
