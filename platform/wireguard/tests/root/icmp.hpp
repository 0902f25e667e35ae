// ICMP echo requests and replies as raw IPv4 and IPv6 packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::wireguard::testing {

using Packet = std::vector<std::uint8_t>;

struct Echo {
  bool reply = false;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::size_t payload = 0;
};

// An echo request or reply from `src` to `dst` (both IPv4 or both IPv6 text
// addresses), with a payload of `payload` bytes.
Packet echo_packet(const std::string& src, const std::string& dst, const Echo& echo);
// The echo in an IP packet, if it is one with valid checksums.
std::optional<Echo> parse_echo(const Packet& ip);
// The reply to an echo request: addresses swapped, same id, sequence and payload.
Packet echo_reply_to(const Packet& request);

}  // namespace kelvo::wireguard::testing
