// One WireGuard-mode run: the relay session, the server-minted credentials,
// the tunnel, the TUN device and the three pumps.
//
// The data plane runs on two loops, each a worker of its own: the tunnel's
// loop (the TUN device, the WireGuard tunnel, the pumps that share them,
// pumps.hpp) and the session's loop (the I/O loop with the Connection and
// its Session, the path tasks and their transports). A packet lives in one
// pooled buffer from its first read to its last write, with room in front
// and behind for every header and trailer (data_plane_sizes.hpp), and every
// stage works in it in place but where a copy is named: the tunnel's own
// datagrams below, and the three of packet_buffer.hpp, which says why each
// stays.
//
// Uplink, from the TUN device to a relay:
//   TUN read          tun_to_kelvo_pump, tunnel's loop: up to TUN_READ_BATCH
//                     packets per wake-up, each into a buffer of the pump's
//                     pool at the headroom offset
//   WireGuard seal    tun_to_kelvo_pump: the transport header into the
//                     headroom, padding and tag behind
//   wg_to_kelvo       the pumps' half, tunnel's loop; the tunnel's own
//                     handshakes and keepalives join here from every pump,
//                     each copied into a buffer of its pump's pool
//   uplink link       carry_out (tunnel's loop) hands the buffers to
//                     carry_in (session's loop)
//   wg_to_kelvo       the I/O loop's half, session's loop
//   session send      wg_io_loop: stream id and session seal, path and
//                     sequence number from the scheduler, obfuscation, then
//                     the data frame header
//   path channel      the chosen path's outbound frames
//   path write        path_io_task: the WebSocket frame header and mask, then
//                     the frames waiting behind it in one TLS write; the
//                     buffer goes home to the pump's pool on the tunnel's loop
//
// Downlink, from a relay to the TUN device:
//   path read         the transport's reader, session's loop: one socket
//                     read of every frame that has come, each Binary payload
//                     copied once out of TLS into a buffer of the transport's
//                     pool
//   inbound_frames    path_io_task takes the data frame header off
//   session receive   wg_io_loop: deobfuscation, the reorder buffer (where a
//                     packet may wait for a gap), the session open, then the
//                     routing by stream id (route_downlink_packet)
//   kelvo_to_wg       the I/O loop's half, session's loop
//   downlink link     carry_out (session's loop) hands the buffers to
//                     carry_in (tunnel's loop)
//   kelvo_to_wg       the pump's half, tunnel's loop
//   WireGuard open    kelvo_to_tun_pump, over the ciphertext; then what the
//                     tunnel queued meanwhile
//   TUN write         kelvo_to_tun_pump, one packet per write under the
//                     writer lock; the buffer goes home to the transport's
//                     pool on the session's loop
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "kelvo/client/config.hpp"
#include "kelvo/client/connection.hpp"
#include "kelvo/client/wg_credentials.hpp"
#include "kelvo/wg/pumps.hpp"

namespace kelvo::wg {

inline constexpr std::chrono::seconds WG_PERSISTENT_KEEPALIVE{25};

// Session, credentials, tunnel, TUN device, pumps; returns once the first
// pump ends.
asio::awaitable<void> run_wg_mode(client::ConnectionConfig config, std::vector<client::RelayEntry> relays,
                                  std::string tun_name, std::chrono::seconds creds_timeout);

// The run's tunnel from the server-minted keys (standard base64 of 32 bytes
// each), for the pumps to share. Throws Error.
SharedTunnel tunnel_from_credentials(const client::WgCredentialsPayload& creds);

}  // namespace kelvo::wg
