// The target server's side of the relay session, for the test relay: reading
// a path's handshake with the server's static key, and each session's
// crypto state, uplink reordering and downlink numbering. No I/O here.
//
// Uplink:   data frame -> deobfuscate (the path's parameters) -> reorder by
//           the client's numbers -> open (replay window) -> stream packets.
// Downlink: stream id ++ payload -> seal (our own counter) -> obfuscate with
//           the chosen path's parameters -> data frame with our own number.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kelvo/client/handshake.hpp"
#include "kelvo/client/session.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/core/obfuscation/obfuscator.hpp"
#include "kelvo/multipath/reorder.hpp"

namespace kelvo::test_relay {

// What a path's first message says, opened and checked.
struct OpenedHandshake {
  client::SessionId session_id{};
  std::uint8_t path_id = 0;
  core::Key eph_public{};
  core::ObfuscationParams params;
  client::E2ePayload payload;
};

// Reads the HandshakeMessage JSON, checks that it is meant for `server`'s key
// and opens its sealed token and region. Throws Error on any fault.
OpenedHandshake open_handshake(const core::KeyPair& server, std::span<const std::uint8_t> message);

struct ServerSession {
  // The session key is agreed from our static secret and the client's
  // ephemeral public key, as the client agreed it from our public key.
  ServerSession(const core::KeyPair& server, const OpenedHandshake& first);

  client::SessionId id{};
  core::SessionCrypto crypto;
  multipath::ReorderBuffer uplink;
  std::uint32_t downlink_seq = 0;
  std::map<std::uint8_t, core::Obfuscator> obfuscators;  // by path id, the latest parameters
};

// What became of one uplink message.
struct Uplink {
  std::vector<core::StreamPacket> packets;  // released in order and opened
  std::vector<std::string> faults;          // what was dropped, and why
};

// `path_id` is the path the message arrived on.
Uplink receive_uplink(ServerSession& session, std::uint8_t path_id, std::span<const std::uint8_t> message);
// Releases what waited too long for a missing number.
Uplink flush_uplink(ServerSession& session);
// The sealed packet of one stream packet (uses up one counter value).
core::Bytes seal_stream_packet(ServerSession& session, std::uint32_t stream_id, std::span<const std::uint8_t> payload);
// The data frame carrying `sealed` on `path_id`, numbered `seq`.
core::Bytes frame_for_path(const ServerSession& session, std::uint8_t path_id, std::uint32_t seq,
                           std::span<const std::uint8_t> sealed);

}  // namespace kelvo::test_relay
