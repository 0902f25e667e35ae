// The data plane of one multipath session: the paths with their obfuscators,
// the reorder buffer, the session crypto, the scheduler and path statistics.
//
// Uplink:   stream packet -> seal -> pick path and number -> obfuscate.
// Downlink: deobfuscate -> reorder -> open -> stream packets, in order.
//
// Data frame, the same layout both ways, one transport message per frame:
//   session id (16) | seq (u32 big-endian) | path id (1) | obfuscated body
// The session is owned by one task; nothing here locks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvo/core/crypto.hpp"
#include "kelvo/core/obfuscation/obfuscator.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/core/types.hpp"
#include "kelvo/multipath/path_monitor.hpp"
#include "kelvo/multipath/reorder.hpp"

namespace kelvo::client {

using SessionId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t DATA_FRAME_HEADER_LEN = 21;
// The round trip and amount a path is credited with once it has connected.
inline constexpr std::chrono::milliseconds CONNECTED_PATH_RTT{50};
inline constexpr std::uint64_t CONNECTED_PATH_AMOUNT = 100;

struct PathEntry {
  core::Obfuscator obfuscator;
  std::uint8_t path_id = 0;
  core::ObfuscationParams params;
};

// One opened stream packet in its buffer: the payload is the buffer's data.
struct StreamBuffer {
  std::uint32_t stream_id = 0;
  core::PacketBuffer packet;
};

struct Session {
  // A fresh session towards the server: random id, new ephemeral and session
  // keys, no paths, scheduler numbering from 0, reorder buffer expecting 0.
  explicit Session(const core::Key& server_pubkey);

  std::vector<PathEntry> paths;  // in the order of their first parameters; never removed
  multipath::ReorderBuffer reorder;
  core::SessionCrypto crypto;
  multipath::PathScheduler scheduler;
  multipath::PathMonitor path_monitor;
  SessionId session_id{};
  core::Key server_pubkey{};
  multipath::Released released;  // kept from receive to receive, so it allocates nothing
};

// In place: the buffer's data, the payload, becomes the obfuscated body; the
// result carries the sequence number and path, and no data. None when
// sealing fails, no path has a weight, or the chosen path has no entry; a
// nonce counter value (and, past scheduling, a sequence number) is used up
// either way.
std::optional<core::ScheduledPacket> session_send_in_place(Session& session, std::uint32_t stream_id,
                                                           core::PacketBuffer& packet);
// The body is deobfuscated and opened in its buffer, and the stream packets
// that are now in order and authentic (possibly none) are appended to `out`,
// which a caller keeps so that a receive allocates nothing. A body that
// cannot be deobfuscated counts as a loss on its path.
void session_receive_in_place(Session& session, std::uint8_t path_id, std::uint32_t seq, core::PacketBuffer body,
                              std::vector<StreamBuffer>& out);
// Opens released packets in place and appends the stream packets to `out`;
// one that does not open is dropped, with a line when `log_failures`.
void open_released(Session& session, multipath::Released& released, std::vector<StreamBuffer>& out,
                   bool log_failures);
// Splits an opened packet into stream id and payload; none below 4 bytes.
std::optional<core::StreamPacket> split_stream_packet(core::Bytes plaintext);
void update_reorder_timeout(Session& session);

// What has happened to a path, as its statistics and the weights record it.
enum class PathEvent {
  Connecting,   // a connect has started: no packets until it succeeds
  Connected,    // a connect succeeded: alive, credited with one round trip
  Reconnected,  // back after a reconnect: alive, its losses in a row forgotten
  Lost,         // its task ended, or its connect failed: no weight
};
// Called at every event of a path: its statistics (when it has any) say
// so, and the weights follow.
void mark_path(Session& session, std::uint8_t path_id, PathEvent event);
// Draws new parameters for the path, installs its obfuscator (replacing an
// earlier one of the same id), gives it fresh statistics marked alive and
// updates the weights. The parameters go into the path's handshake.
core::ObfuscationParams new_path_params(Session& session, std::uint8_t path_id);

// Puts the data frame header in front of the body in the buffer; false when
// the headroom is not there.
bool put_data_frame_header(core::PacketBuffer& body, const SessionId& session_id, std::uint32_t seq,
                           std::uint8_t path_id);
// The header comes off the front of the buffer, leaving the body; none, with
// nothing taken, for a message shorter than it. The session id is not checked.
struct DataFrameHeader {
  std::uint32_t seq = 0;
  std::uint8_t path_id = 0;
};
std::optional<DataFrameHeader> take_data_frame_header(core::PacketBuffer& frame);

}  // namespace kelvo::client
