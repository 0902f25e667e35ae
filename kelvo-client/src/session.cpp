/*
 * Holds one session's end-to-end state and the per-path state kept under it. Sending prefixes a
 * stream id, seals the packet, lets the scheduler pick a path and applies that path's transform;
 * put_data_frame_header then adds the frame header. Receiving runs the other way:
 * take_data_frame_header strips the header, session_receive_in_place undoes the path transform,
 * reorders by seq, and opens what is released. new_path_params and mark_path keep session.paths,
 * the path monitor and the scheduler weights in step.
 */
#include "kelvo/client/session.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kelvo/common/log.hpp"
#include "kelvo/core/obfuscation/registry.hpp"

namespace kelvo::client {

namespace {

constexpr const char* TARGET = "kelvo_client::session";

// Big-endian: 0x01020304 is written as the bytes 01 02 03 04, and get_be32 reads them back the
// same way.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The fields after the session id, which is not checked.
DataFrameHeader read_data_frame_header(const std::uint8_t* header) { return {get_be32(header + 16), header[20]}; }

// Linear search; the first entry with the id wins, and nullptr means no entry exists.
PathEntry* find_path(Session& session, std::uint8_t path_id) {
  auto it = std::find_if(session.paths.begin(), session.paths.end(),
                         [&](const PathEntry& e) { return e.path_id == path_id; });
  return it == session.paths.end() ? nullptr : &*it;
}

SessionId random_session_id() {
  SessionId id{};
  core::fill_random(id);
  return id;
}

}  // namespace

// Each construction runs a new key agreement against the server key and draws a new random id.
Session::Session(const core::Key& server_key)
    : crypto(core::session_key_agreement(server_key)), session_id(random_session_id()), server_pubkey(server_key) {}

std::optional<core::ScheduledPacket> session_send_in_place(Session& session, std::uint32_t stream_id,
                                                           core::PacketBuffer& packet) {
  // The 4-byte stream id goes in front of the payload, so sealing below covers it.
  std::uint8_t* id = packet.prepend(4);
  if (id == nullptr) return std::nullopt;
  put_be32(id, stream_id);
  // The order is prefix, seal, schedule, transform. An empty result can come after the packet has
  // already been changed.
  if (!core::seal_packet_in_place(session.crypto, packet)) return std::nullopt;
  auto scheduled = multipath::assign_packet(session.scheduler, {});
  if (!scheduled) return std::nullopt;
  const PathEntry* entry = find_path(session, scheduled->path_id);
  // A path the scheduler picks but the session has no entry for also gives none.
  if (entry == nullptr || !core::obfuscate_in_place(entry->obfuscator, packet)) return std::nullopt;
  return scheduled;
}

// Fewer than 4 bytes give none. For example, 00 00 00 07 41 gives stream 7 with payload 41.
std::optional<core::StreamPacket> split_stream_packet(core::Bytes plaintext) {
  if (plaintext.size() < 4) return std::nullopt;
  const std::uint32_t stream_id = get_be32(plaintext.data());
  plaintext.erase(plaintext.begin(), plaintext.begin() + 4);
  return core::StreamPacket{stream_id, std::move(plaintext)};
}

void open_released(Session& session, multipath::Released& released, std::vector<StreamBuffer>& out,
                   bool log_failures) {
  for (auto& [released_seq, packet] : released) {
    // A failed open drops only that packet; the rest of the released packets are still processed.
    if (auto opened = core::open_packet_in_place(session.crypto, packet); !opened) {
      if (log_failures) KLOG_WARN(TARGET, fmt::format("downlink E2E decrypt failed: {}", opened.error()));
      continue;
    }
    // The stream id in front of the payload; shorter plaintexts carry no packet.
    if (packet.size() < 4) continue;
    const std::uint32_t stream_id = get_be32(packet.data().data());
    packet.consume(4);
    out.push_back(StreamBuffer{stream_id, std::move(packet)});
  }
  released.clear();
}

void session_receive_in_place(Session& session, std::uint8_t path_id, std::uint32_t seq, core::PacketBuffer body,
                              std::vector<StreamBuffer>& out) {
  const PathEntry* entry = find_path(session, path_id);
  // A packet on an unknown path, or one whose transform cannot be undone, counts as a loss for
  // that path when stats exist, and never reaches the reorder buffer.
  if (entry == nullptr || !core::deobfuscate_in_place(entry->obfuscator, body)) {
    KLOG_WARN(TARGET, fmt::format("path {} deobfuscation failed for seq={}", path_id, seq));
    if (auto* stats = multipath::path_stats_mut(session.path_monitor, path_id)) multipath::record_loss(*stats);
    return;
  }
  // Clearing first makes released hold only what this insert frees, which may include packets that
  // were waiting behind this one.
  session.released.clear();
  multipath::reorder_insert(session.reorder, seq, std::move(body), session.released);
  open_released(session, session.released, out, true);
}

void update_reorder_timeout(Session& session) {
  session.reorder.timeout = multipath::reorder_timeout(session.path_monitor);
  multipath::update_weights(session.scheduler, session.path_monitor);
}

// Connecting and Lost both mark the path dead. Connected marks it alive and records the preset RTT
// sample, while Reconnected clears consecutive failures without an RTT sample. Weights are
// refreshed even when the path has no stats.
void mark_path(Session& session, std::uint8_t path_id, PathEvent event) {
  if (auto* stats = multipath::path_stats_mut(session.path_monitor, path_id)) {
    switch (event) {
      case PathEvent::Connecting:
      case PathEvent::Lost:
        stats->alive = false;
        break;
      case PathEvent::Connected:
        stats->alive = true;
        multipath::record_rtt(*stats, CONNECTED_PATH_RTT, CONNECTED_PATH_AMOUNT);
        break;
      case PathEvent::Reconnected:
        stats->consecutive_failures = 0;
        stats->alive = true;
        break;
    }
  }
  multipath::update_weights(session.scheduler, session.path_monitor);
}

core::ObfuscationParams new_path_params(Session& session, std::uint8_t path_id) {
  core::ObfuscationParams params;
  params.key.resize(core::KEY_LEN);
  core::fill_random(params.key);
  // Chains of one to three functions; the four-function group is never used for a path.
  const std::size_t group = core::random_below(3);
  const core::FunctionRegistry registry = core::build_registry();
  params.function_combo =
      core::get_combo(registry, group, core::random_below(registry.combo_groups[group].size()));
  params.fn_initor = core::new_fn_initor();
  // layers tracks the group: a draw of 2 picks the third group and gives 3 layers.
  params.layers = static_cast<std::uint8_t>(group + 1);
  params.max_padding = 16;

  // An existing entry is replaced in place and keeps its position; a new path is appended. Either
  // way the path's stats are reset and the weights recomputed.
  core::Obfuscator obfuscator(params);
  if (PathEntry* entry = find_path(session, path_id)) {
    entry->obfuscator = std::move(obfuscator);
    entry->params = params;
  } else {
    session.paths.push_back(PathEntry{std::move(obfuscator), path_id, params});
  }
  multipath::reset_path_stats(session.path_monitor, path_id);
  multipath::update_weights(session.scheduler, session.path_monitor);
  return params;
}

bool put_data_frame_header(core::PacketBuffer& body, const SessionId& session_id, std::uint32_t seq,
                           std::uint8_t path_id) {
  // The layout is the session id from offset 0, seq big-endian at offset 16 and path id at offset
  // 20, the same offsets read_data_frame_header uses. No room to prepend gives false.
  std::uint8_t* header = body.prepend(DATA_FRAME_HEADER_LEN);
  if (header == nullptr) return false;
  std::memcpy(header, session_id.data(), session_id.size());
  put_be32(header + 16, seq);
  header[20] = path_id;
  return true;
}

std::optional<DataFrameHeader> take_data_frame_header(core::PacketBuffer& frame) {
  // A short frame is left untouched. Otherwise the header is consumed, so the frame then holds
  // only the body.
  if (frame.size() < DATA_FRAME_HEADER_LEN) return std::nullopt;
  const DataFrameHeader header = read_data_frame_header(frame.data().data());
  frame.consume(DATA_FRAME_HEADER_LEN);
  return header;
}

}  // namespace kelvo::client
