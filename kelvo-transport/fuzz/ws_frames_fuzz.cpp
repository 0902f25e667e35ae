// Whatever a relay (or, for the tests' relay, a client) sends after the
// upgrade, cut into reads of any sizes: the frame reader takes only bytes it
// was given, hands out payloads inside them or its own, never more than the
// largest message, and stops at its first fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ws_frames.hpp"

using kelvo::transport::detail::WsEvent;
using kelvo::transport::detail::WsReader;
using kelvo::transport::detail::WsSender;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t MAX = 4096;
  // The top bit of the first byte, which the reads' sizes leave unused, says
  // whose frames these are.
  WsReader reader(MAX, size != 0 && (data[0] & 0x80) != 0 ? WsSender::Client : WsSender::Server);
  std::vector<std::uint8_t> pending;
  std::size_t at = 0;
  bool ended = false;
  while (at < size && !ended) {
    // The first byte of each read says how many bytes of the rest it brings.
    std::size_t chunk = 1 + data[at++] % 64;
    for (; chunk > 0 && at < size; --chunk) pending.push_back(data[at++]);
    for (;;) {
      std::size_t used = 0;
      WsEvent event = reader.next(pending, used);
      if (used > pending.size()) __builtin_trap();
      if (event.payload.size() > MAX) __builtin_trap();
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      if (event.kind == WsEvent::Kind::Fault || event.kind == WsEvent::Kind::Close) {
        ended = true;
        break;
      }
      if (event.kind == WsEvent::Kind::None) break;
    }
  }
  if (ended) {
    std::size_t used = 0;
    if (reader.next(pending, used).kind != WsEvent::Kind::Fault || used != 0) __builtin_trap();
  }
  return 0;
}
