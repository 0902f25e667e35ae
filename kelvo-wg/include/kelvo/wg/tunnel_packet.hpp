// The WireGuard tunnel's calls on one packet buffer, in place: an IP packet
// at the buffer's offset is sealed with the transport header written into
// the headroom in front of it, and a transport datagram opens where its
// ciphertext lies. The tunnel allows both: it reads each byte of its input
// before it writes the same or a later byte of its output.
#pragma once

#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/wireguard/tunnel.hpp"

namespace kelvo::wg {

// On ToNetwork the buffer's data is the datagram (the sealed packet, or the
// handshake initiation sent instead while the packet waits in the tunnel).
wireguard::WgResult encapsulate_in_place(wireguard::WgTunnel& tunnel, core::PacketBuffer& packet);
// On ToTunnelV4/V6 the buffer's data is the opened IP packet; on ToNetwork
// the answer the tunnel gave, written over the datagram.
wireguard::WgResult decapsulate_in_place(wireguard::WgTunnel& tunnel, core::PacketBuffer& datagram);

}  // namespace kelvo::wg
