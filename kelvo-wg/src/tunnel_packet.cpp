#include "kelvo/wg/tunnel_packet.hpp"

#include "kelvo/wireguard/constants.hpp"

namespace kelvo::wg {

namespace {

using wireguard::WgResult;
using wireguard::WgResultKind;

// Points the buffer's data at what the tunnel wrote into its storage.
WgResult take_result(core::PacketBuffer& buffer, WgResult result) {
  if (result.kind == WgResultKind::ToNetwork || result.kind == WgResultKind::ToTunnelV4 ||
      result.kind == WgResultKind::ToTunnelV6) {
    buffer.set_window(static_cast<std::size_t>(result.packet.data() - buffer.storage().data()),
                      result.packet.size());
  }
  return result;
}

}  // namespace

WgResult encapsulate_in_place(wireguard::WgTunnel& tunnel, core::PacketBuffer& packet) {
  const std::size_t at = packet.offset();
  if (at < wireguard::TRANSPORT_HEADER_LEN) return WgResult::fail(wireguard::WgError::DestinationBufferTooSmall);
  // The headroom in front of the message is the seal's to borrow.
  return take_result(packet, tunnel.encapsulate(packet.data(), packet.storage(), at - wireguard::TRANSPORT_HEADER_LEN));
}

WgResult decapsulate_in_place(wireguard::WgTunnel& tunnel, core::PacketBuffer& datagram) {
  // A transport datagram opens over its own ciphertext; a handshake's answer
  // goes where the datagram began.
  const std::size_t at = datagram.offset();
  std::size_t out = at;
  if (datagram.size() >= wireguard::TRANSPORT_MIN_LEN &&
      datagram.data()[0] == static_cast<std::uint8_t>(wireguard::MESSAGE_TRANSPORT)) {
    out += wireguard::TRANSPORT_HEADER_LEN;
  }
  return take_result(datagram, tunnel.decapsulate(std::nullopt, datagram.data(), datagram.storage().subspan(out)));
}

}  // namespace kelvo::wg
