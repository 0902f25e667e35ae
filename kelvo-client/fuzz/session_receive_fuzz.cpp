// Arbitrary downlink frames into one long-lived session: bodies, sequence
// numbers and path ids as a hostile relay could send them, with the reorder
// tick in between. Nothing may crash, and the reorder buffer must stay bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/server_side.hpp"
#include "kelvo/test_support/session_copies.hpp"

namespace {

using namespace kelvo;

struct State {
  client::testing_peer::ServerSide peer;
  client::Session session{peer.server.public_key};

  State() {
    for (std::uint8_t id : {0, 1, 2}) client::new_path_params(session, id);
    peer.learn(session);
  }
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State state;
  client::Session& s = state.session;
  // Frames: [control u8][seq u32][path u8][length u8][body]. Control bit 0 seals a
  // genuine packet from the body (so frames also get past authentication),
  // bit 1 runs the reorder tick, bit 2 takes the frame through the frame decoder.
  std::size_t pos = 0;
  while (size - pos >= 7) {
    const std::uint8_t control = data[pos];
    const std::uint32_t seq = be32(data + pos + 1);
    const std::uint8_t path = data[pos + 5];
    const std::size_t len = std::min<std::size_t>(data[pos + 6], size - pos - 7);
    std::span<const std::uint8_t> raw(data + pos + 7, len);
    pos += 7 + len;

    core::Bytes body(raw.begin(), raw.end());
    if ((control & 1) && state.peer.paths.count(path)) body = state.peer.body(path, body);
    if (control & 4) {
      client::SessionId id{};
      auto frame = client::decode_data_frame(client::encode_data_frame(id, core::ScheduledPacket{seq, path, body}));
      if (!frame || frame->seq != seq || frame->path_id != path || !std::ranges::equal(frame->payload.data(), body))
        std::abort();
    }
    (void)client::session_receive(s, path, seq, body);
    if (control & 2) (void)multipath::reorder_flush(s.reorder);
  }
  // The tick runs every 50 ms in service; between ticks the buffer may grow by
  // what arrives, never from tick to tick.
  (void)multipath::reorder_flush(s.reorder);
  if (s.reorder.buffer.size() >= s.reorder.max_buffered) std::abort();
  return 0;
}
