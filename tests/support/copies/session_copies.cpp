/*
 * Copying wrappers over the in-place session and frame calls. Each copies its input span into a
 * standalone PacketBuffer, runs the matching in-place call on that copy, and hands back owned
 * bytes taken from the buffer as that call left it.
 */
#include "kelvo/test_support/session_copies.hpp"

#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::client {

std::optional<core::ScheduledPacket> session_send(Session& session, std::uint32_t stream_id,
                                                  std::span<const std::uint8_t> payload) {
  core::PacketBuffer packet = core::PacketBuffer::standalone_copy(payload);
  auto scheduled = session_send_in_place(session, stream_id, packet);
  // The in-place call works on `packet` itself, so its resulting bytes become the scheduled data;
  // with no packet scheduled nothing is copied.
  if (scheduled) scheduled->data.assign(packet.data().begin(), packet.data().end());
  return scheduled;
}

std::vector<core::StreamPacket> session_receive(Session& session, std::uint8_t path_id, std::uint32_t seq,
                                                std::span<const std::uint8_t> body) {
  core::PacketBuffer buffer = core::PacketBuffer::standalone_copy(body);
  std::vector<StreamBuffer> opened;
  // `opened` collects every stream packet this frame yields, possibly none.
  session_receive_in_place(session, path_id, seq, std::move(buffer), opened);
  std::vector<core::StreamPacket> out;
  for (const auto& packet : opened) {
    out.push_back({packet.stream_id, core::Bytes(packet.packet.data().begin(), packet.packet.data().end())});
  }
  return out;
}

core::Bytes encode_data_frame(const SessionId& session_id, const core::ScheduledPacket& packet) {
  core::PacketBuffer frame = core::PacketBuffer::standalone_copy(packet.data);
  // The returned bytes are the copy as it stands after the header is written.
  put_data_frame_header(frame, session_id, packet.seq, packet.path_id);
  return core::Bytes(frame.data().begin(), frame.data().end());
}

std::optional<core::InboundFrame> decode_data_frame(std::span<const std::uint8_t> message) {
  core::PacketBuffer frame = core::PacketBuffer::standalone_copy(message);
  auto header = take_data_frame_header(frame);
  // A message whose header cannot be taken gives no frame.
  if (!header) return std::nullopt;
  // `frame` now holds what the header take left behind.
  return core::InboundFrame{std::move(frame), header->seq, header->path_id};
}

}  // namespace kelvo::client
