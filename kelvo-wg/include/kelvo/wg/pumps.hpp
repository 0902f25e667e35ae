// The three pumps of a wg run between the TUN device, the WireGuard tunnel
// and the relay session, and the one routine that acts on every tunnel
// call's result.
//
// Rules of the pumps:
// - The pumps are tasks of the tunnel's one loop, which owns the WireGuard
//   tunnel and the TUN device. Every tunnel call is synchronous, so no other
//   pump runs during one and the tunnel needs no lock; the TUN reading half
//   is the reader pump's alone. Only the writing half sits behind an
//   asynchronous lock, held for one whole-packet write: a write may wait for
//   the device, and every pump writes.
// - Uplink datagrams, from every pump, meet in wg_to_kelvo, each in a packet
//   buffer of its pump's pool: the TUN reader pump's packets are sealed in
//   the buffer they were read into. Downlink datagrams come in the buffers
//   the relay's frames were read into, and open there.
// - The tunnel's queue (packets that waited for a session) is asked for
//   after every datagram from the session: the one that completes a session
//   may be a handshake response or, for a session this end answered, the
//   peer's first data, which goes to the device.
// - Errors of tunnel calls and TUN writes are dropped; the pumps go on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kelvo/common/async_lock.hpp"
#include "kelvo/common/channel.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/tun/tun_device.hpp"
#include "kelvo/wireguard/tunnel.hpp"

namespace kelvo::wg {

namespace asio = boost::asio;

inline constexpr std::size_t WG_PACKET_BUFFER = 65536;
inline constexpr std::chrono::seconds WG_TIMER_PERIOD{1};

using SharedTunnel = std::shared_ptr<wireguard::WgTunnel>;
using SharedTunWriter = std::shared_ptr<Locked<tun::TunWriteHalf>>;
// Uplink datagrams, and downlink ones.
using DatagramSender = Sender<core::PacketBuffer>;
using DatagramReceiver = Receiver<core::PacketBuffer>;

// What acting on one result came to, for the caller to drop: the tunnel
// call's own error kind, or the error of the TUN write.
using ResultFailure = std::variant<wireguard::WgError, Error>;

// Acts on what one tunnel call gave: datagrams go to wg_to_kelvo, copied
// into a buffer of `pool`, packets to the TUN device.
asio::awaitable<std::optional<ResultFailure>> handle_wg_result(wireguard::WgResult result,
                                                               const SharedTunWriter& writer,
                                                               const DatagramSender& wg_to_kelvo,
                                                               core::PacketPool& pool);

// Ends at the first TUN read error or end of data. `packet_room` holds the
// adapter's largest packet.
asio::awaitable<void> tun_to_kelvo_pump(tun::TunReadHalf reader, SharedTunnel tunnel, SharedTunWriter writer,
                                        DatagramSender wg_to_kelvo, std::size_t packet_room = core::PACKET_DATA_ROOM);
// Ends when kelvo_to_wg closes.
asio::awaitable<void> kelvo_to_tun_pump(DatagramReceiver kelvo_to_wg, SharedTunnel tunnel, SharedTunWriter writer,
                                        DatagramSender wg_to_kelvo);
// Never ends by itself.
asio::awaitable<void> wg_timer_task(SharedTunnel tunnel, SharedTunWriter writer, DatagramSender wg_to_kelvo);

}  // namespace kelvo::wg
