// Values shared by the session, the scheduler and the path tasks.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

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

// The value-or-error result of the hot paths that fail often (opening a
// packet, for instance), where an exception per failure would cost too much.
template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace kelvo::core
