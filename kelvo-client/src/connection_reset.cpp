// The full session reset: a new session id and end-to-end keys, and every
// path that was ever given a relay connected again into the new session.
#include <fmt/format.h>

#include "kelvo/client/connection.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"

namespace kelvo::client {

namespace {

constexpr const char* TARGET = "kelvo_client::connection";

}  // namespace

asio::awaitable<std::vector<std::uint8_t>> reset_session(Connection& conn, const PathConnect& connect) {
  // Initial connects still in flight lose their outcome; every path
  // task ends with its sender.
  KLOG_WARN(TARGET, "Performing full session reset (new session ID + E2E keys)");
  conn.connect_results.reset();
  conn.paths.clear();

  // Fresh channels. The old path tasks keep reporting into the old channels, which nobody
  // reads once the loop has taken the new ones.
  conn.inbound_frames = new_channel<core::InboundFrame>(INBOUND_FRAMES_CAPACITY);
  conn.path_down_events = new_channel<std::uint8_t>(PATH_DOWN_EVENTS_CAPACITY);

  // A new session: new id and end-to-end keys.
  conn.session = Session(conn.config.server_pubkey);

  // Every known path reconnects, one after the other.
  std::vector<std::uint8_t> path_ids;
  for (const auto& [path_id, relay] : conn.relay_info) path_ids.push_back(path_id);
  std::vector<std::uint8_t> failed;
  for (std::uint8_t path_id : path_ids) {
    RelayEntry relay = conn.relay_info.at(path_id);
    try {
      co_await reconnect_path(conn, relay, path_id, connect);
      KLOG_INFO(TARGET, fmt::format("Path {} reconnected after session reset (relay {})", path_id, log::outside_text(relay.id)));
    } catch (...) {
      KLOG_WARN(TARGET,
                fmt::format("Path {} failed to reconnect after session reset: {}", path_id, current_error().message()));
      failed.push_back(path_id);
    }
  }

  // The reorder timeout of the new paths, and the new session's id.
  update_reorder_timeout(conn.session);
  const auto& id = conn.session.session_id;
  KLOG_INFO(TARGET,
            fmt::format("Session reset complete. New session {:02x}{:02x}{:02x}{:02x}...", id[0], id[1], id[2], id[3]));
  co_return failed;
}

}  // namespace kelvo::client
