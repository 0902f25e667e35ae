// The relay's side of the WebSocket framing after the upgrade, so that one
// TLS read hands over every frame it holds and one write carries many:
// frames from the client (masked) are read from the bytes as they arrive;
// frames to the client are unmasked. The framing rules are the transport's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ws_frames.hpp"  // the transport's frame rules

namespace kelvo::test_relay {

using Opcode = transport::detail::WsOpcode;
using transport::detail::put_server_frame;

// One whole message, or one control frame.
struct ClientMessage {
  Opcode opcode;
  std::span<const std::uint8_t> payload;  // valid until the next `next` or `room`
};

class ClientFrames {
 public:
  // Room for the next read; `received` then says how much of it was filled.
  std::span<std::uint8_t> room();
  void received(std::size_t n);

  // The next whole message (fragments joined) or control frame among the
  // bytes received; nothing while more bytes are needed. `broken` is set
  // once the client has broken the framing rules, and nothing more comes
  // then, as after a Close.
  std::optional<ClientMessage> next();
  bool broken() const { return broken_; }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t begin_ = 0, end_ = 0;  // the bytes not yet taken
  transport::detail::WsReader reader_{transport::detail::MAX_MESSAGE, transport::detail::WsSender::Client};
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace kelvo::test_relay
