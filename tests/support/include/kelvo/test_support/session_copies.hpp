// The copying forms of the session's steps and of the data frame, bytes in
// and bytes out, for the tests, fuzz targets and benchmarks that hold packets
// as bytes; the product works on each packet in its buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvo/client/session.hpp"
#include "kelvo/core/types.hpp"

namespace kelvo::client {

// As session_send_in_place, on a copy of `payload`; the result carries the
// obfuscated body.
std::optional<core::ScheduledPacket> session_send(Session& session, std::uint32_t stream_id,
                                                  std::span<const std::uint8_t> payload);
// As session_receive_in_place, on a copy of `body`, with copies of the payloads.
std::vector<core::StreamPacket> session_receive(Session& session, std::uint8_t path_id, std::uint32_t seq,
                                                std::span<const std::uint8_t> body);
core::Bytes encode_data_frame(const SessionId& session_id, const core::ScheduledPacket& packet);
// None for a message shorter than the header; the session id is not checked.
std::optional<core::InboundFrame> decode_data_frame(std::span<const std::uint8_t> message);

}  // namespace kelvo::client
