// Values shared by the session, the scheduler and the path tasks.
#pragma once

#include <cstdint>
#include <vector>

#include "kelvo/common/result.hpp"
#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::core {

using Bytes = std::vector<std::uint8_t>;

// One uplink packet ready for its path: the scheduler's sequence number, the
// chosen path and the obfuscated body.
struct ScheduledPacket {
  std::uint32_t seq = 0;
  std::uint8_t path_id = 0;
  Bytes data;
};

// The session's plaintext unit: on the wire (inside the encryption) the
// stream id as 4 bytes big-endian, then the payload.
struct StreamPacket {
  std::uint32_t stream_id = 0;
  Bytes payload;
};

// One data frame received on a path: the obfuscated body, in the buffer the
// message was received into, and the header fields.
struct InboundFrame {
  PacketBuffer payload;
  std::uint32_t seq = 0;
  std::uint8_t path_id = 0;
};

}  // namespace kelvo::core
