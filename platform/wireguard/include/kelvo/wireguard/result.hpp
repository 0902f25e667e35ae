// What one call of the tunnel gives back: nothing, an error kind, a datagram
// for the network or an IP packet for the TUN device, the bytes always lying
// in the caller's destination buffer.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::wireguard {

enum class WgError : std::uint8_t {
  DestinationBufferTooSmall,
  InvalidPacket,      // malformed datagram or inner packet
  InvalidMac,         // mac1 (or a needed mac2) does not verify
  InvalidAeadTag,     // a sealed field does not open
  WrongKey,           // an initiation from a static key other than the peer's
  ReplayedTimestamp,  // an initiation not newer than the last one accepted
  WrongIndex,         // a receiver index that is not this tunnel's
  UnexpectedPacket,   // a response or cookie reply that answers nothing we sent
  NoCurrentSession,   // transport data for a session that does not exist (any more)
  InvalidCounter,     // a counter past the session's limit
  ReplayedCounter,    // a counter already seen or behind the replay window
  ConnectionExpired,  // the handshake was given up after retrying for too long
};

// The kind's name, e.g. "InvalidMac".
std::string_view wg_error_name(WgError error);

enum class WgResultKind : std::uint8_t { Done, Error, ToNetwork, ToTunnelV4, ToTunnelV6 };

struct WgResult {
  WgResultKind kind = WgResultKind::Done;
  WgError error = WgError::InvalidPacket;  // meaningful for Error only
  std::span<std::uint8_t> packet;          // ToNetwork, ToTunnelV4, ToTunnelV6
  boost::asio::ip::address source;         // the inner packet's source (ToTunnelV4/V6)

  static WgResult done() { return {}; }
  static WgResult fail(WgError e) { return {WgResultKind::Error, e, {}, {}}; }
  static WgResult to_network(std::span<std::uint8_t> datagram) {
    return {WgResultKind::ToNetwork, {}, datagram, {}};
  }
  static WgResult to_tunnel(WgResultKind kind, std::span<std::uint8_t> packet,
                            boost::asio::ip::address source) {
    return {kind, {}, packet, source};
  }
};

}  // namespace kelvo::wireguard
