// The sizes of the data plane that are ours to choose: the room around a
// packet in its buffer, how many buffers a pool keeps, how many packets a
// wake-up takes, and how deep the queues between the tasks and loops are.
// (The capacities the system fixes stay with their channels:
// WG_CHANNEL_CAPACITY in kelvo/client/wg_mode.hpp, INBOUND_FRAMES_CAPACITY,
// PATH_DOWN_EVENTS_CAPACITY and PATH_OUTBOUND_CAPACITY in
// kelvo/client/connection.hpp.) The way a packet goes is listed in
// kelvo/wg/run.hpp.
//
// The queues are as deep as a burst that really comes, and no deeper: a
// queue that fills under load only holds packets longer, since TCP inside
// the tunnel fills whatever room there is before its first loss. Under a
// saturating iperf3 flow, on two cores and on eight, one take from a packet
// link carried at most about 300 packets (the downlink's bursts are the
// frames of one TLS read) and the channel in front of it held at most
// about 200 packets. The depths below leave room for that; links and
// channels of 64, of 256 and of 1024 and 4096 (as they were) gave the same
// throughput and the same round trip under load, within the noise of the
// machine.
#pragma once

#include <cstddef>

namespace kelvo::core {

// ---- One buffer per packet (packet_buffer.hpp) --------------------------------

// In front, at most: the WebSocket client frame header
// (MAX_CLIENT_FRAME_HEADER), the data frame header (DATA_FRAME_HEADER_LEN),
// the obfuscation pad count, the session nonce (NONCE_LEN), the stream id and
// the WireGuard transport header (TRANSPORT_HEADER_LEN). The session seal
// also borrows a cipher block in front of its text (ChaCha20Poly1305::seal),
// so the WireGuard header, the stream id and that block must fit as well.
inline constexpr std::size_t PACKET_HEADROOM = 128;
// Behind, at most: the WireGuard padding (up to PADDING_MULTIPLE) and tag,
// the session tag (TAG_LEN) and the obfuscation padding (the largest
// `max_padding`); the session seal borrows the bytes behind its text that
// round the cipher up to whole blocks (ChaCha20Poly1305::seal).
inline constexpr std::size_t PACKET_TAILROOM = 320;
// Room for an IP packet of the largest MTU the tunnel is given (a larger
// MTU gets buffers of its size), and for a relay's frame of one.
inline constexpr std::size_t PACKET_DATA_ROOM = 1600;
// Released buffers a pool keeps for reuse. A buffer goes all the way from
// the TUN read to the relay's socket, or back, so as many are out at once
// as wait in the queues on its way: a few hundred each way under load (as
// measured above), a few thousand when the queues are full because a path
// cannot keep up. A pool keeps that many, so one in steady use makes none;
// since it only keeps what it has had out at once, the room costs memory
// only after a burst that needed it.
inline constexpr std::size_t PACKET_POOL_FREE = 4096;
// The timer pump's: it sends a handshake or a keepalive now and then.
inline constexpr std::size_t TIMER_POOL_FREE = 8;

// ---- The tunnel's loop (kelvo-wg) --------------------------------------------

// Packets one wake-up of the TUN reader takes from the device at most: the
// wake-up's cost spread over many packets at line rate, while the first of
// them waits for the sealing of the rest of its batch (a few tens of µs).
inline constexpr std::size_t TUN_READ_BATCH = 32;
// A pump whose packets are already there lets the other tasks of its loop
// run once per this many: once per TUN batch.
inline constexpr std::size_t PUMP_BURST = TUN_READ_BATCH;
// The channels between the pumps and the packet links, on the tunnel's
// loop: room for the largest burst measured, and a little more.
inline constexpr std::size_t TUNNEL_CHANNEL_CAPACITY = 512;

// ---- Between the two loops (packet_link) ----------------------------------------

// Packets waiting in a link: the largest take measured, with room to spare;
// a full link makes its near side wait, it loses nothing.
inline constexpr std::size_t LINK_CAPACITY = 512;
// Buffers the far loop releases before it hands them to the link without
// waiting for its next take, and how many wait there before a near loop
// with nothing to carry is woken for them (one that carries takes them as
// it goes): enough that going home costs few locks and wake-ups, few
// enough that a pool is never short.
inline constexpr std::size_t LINK_RETURN_BATCH = 64;

// ---- The session's loop (kelvo-client, kelvo-transport) ----------------------

// Frames waiting behind the one a path task took leave in the same write,
// up to this many bytes: four TLS records of 16 KiB, about 45 frames, so a
// busy path makes one socket write per 45 packets, while the first frame
// waits for the sealing of the others no longer than a TUN batch does.
inline constexpr std::size_t PATH_WRITE_BYTES = 64 * 1024;
// How much one read from a relay's socket may take: every frame that has
// come in, at the rate a path carries, in one go.
inline constexpr std::size_t WS_READ_CHUNK = 64 * 1024;
// A relay's messages waiting for their path task: more than one read
// (WS_READ_CHUNK) brings in frames of about 1.5 KiB, so a read never waits
// for a receive while the path keeps up.
inline constexpr std::size_t WS_INBOUND_CAPACITY = 256;
// Map nodes the reorder buffer keeps for reuse once their packets are
// released: a packet that waits for a gap takes one of them instead of a
// new allocation; a quarter of what it may hold (MAX_BUFFERED).
inline constexpr std::size_t REORDER_SPARE_NODES = 256;
// Outcomes of reconnect attempts waiting for the I/O loop: one per path
// id, since at most one attempt per path runs at a time.
inline constexpr std::size_t RECONNECT_RESULTS_CAPACITY = 256;

}  // namespace kelvo::core
