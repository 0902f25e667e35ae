// The Connection's events, one function each, in the order the I/O loop
// meets them.
#include "kelvo/client/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"

namespace kelvo::client {

namespace {

constexpr const char* TARGET = "kelvo_client::connection";

// A receiving end whose only sender is dropped at once: it yields nothing.
template <class T>
Receiver<T> closed_receiver() {
  return new_channel<T>(1).receiver;
}

}  // namespace

Connection::Connection(ConnectionConfig cfg, MonotonicNow clock)
    : config(std::move(cfg)),
      session(config.server_pubkey),
      last_recompute(clock()),
      inbound_frames(new_channel<core::InboundFrame>(INBOUND_FRAMES_CAPACITY)),
      path_down_events(new_channel<std::uint8_t>(PATH_DOWN_EVENTS_CAPACITY)),
      now(std::move(clock)) {}

// Called once by the bring-up, before the connection moves into the I/O loop.
Receiver<core::InboundFrame> take_inbound_receiver(Connection& conn) {
  return std::exchange(conn.inbound_frames.receiver, closed_receiver<core::InboundFrame>());
}

Receiver<std::uint8_t> take_path_down_receiver(Connection& conn) {
  return std::exchange(conn.path_down_events.receiver, closed_receiver<std::uint8_t>());
}

// Called for every frame a path task delivered.
std::vector<StreamBuffer>& on_inbound_frame(Connection& conn, core::InboundFrame frame) {
  conn.opened.clear();
  session_receive_in_place(conn.session, frame.path_id, frame.seq, std::move(frame.payload), conn.opened);
  auto now = conn.now();
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now - conn.last_recompute);
  if (since >= RECOMPUTE_INTERVAL) {
    update_reorder_timeout(conn.session);
    conn.last_recompute = now;
  }
  return conn.opened;
}

// Called on the I/O loop's reorder tick. Unlike a frame's own packets, a
// released packet that does not open is dropped without a line.
std::vector<StreamBuffer>& on_reorder_tick(Connection& conn) {
  multipath::Released released = multipath::reorder_flush(conn.session.reorder);
  conn.opened.clear();
  open_released(conn.session, released, conn.opened, false);
  return conn.opened;
}

// Called when a path's task has reported the path down.
void mark_path_dead(Connection& conn, std::uint8_t path_id) {
  conn.paths.erase(path_id);
  mark_path(conn.session, path_id, PathEvent::Lost);
  KLOG_INFO(TARGET,
            fmt::format("Path {} marked dead, scheduler updated ({} active paths)", path_id, active_path_count(conn)));
}

// Called after a successful reconnect.
void mark_path_alive(Connection& conn, std::uint8_t path_id) { mark_path(conn.session, path_id, PathEvent::Reconnected); }

std::size_t active_path_count(const Connection& conn) {
  return multipath::alive_paths(conn.session.path_monitor).size();
}

// Called by the I/O loop whenever outcomes have arrived.
void drain_background_connects(Connection& conn) {
  if (!conn.connect_results) return;
  std::vector<std::pair<std::uint8_t, PathSender>> connected;
  std::vector<FailedConnect> failed;
  bool closed = false;
  for (;;) {
    std::optional<PathConnectOutcome> outcome;
    auto poll = conn.connect_results->try_receive(outcome);
    if (poll != Receiver<PathConnectOutcome>::Poll::Value) {
      closed = poll == Receiver<PathConnectOutcome>::Poll::Closed;
      break;
    }
    if (auto* sender = std::get_if<PathSender>(&outcome->result)) {
      KLOG_INFO(TARGET, fmt::format("Path {} connected (background), relay {}", outcome->path_id,
                                    log::outside_text(outcome->relay.id)));
      connected.emplace_back(outcome->path_id, std::move(*sender));
    } else {
      auto& error = std::get<std::string>(outcome->result);
      KLOG_WARN(TARGET, fmt::format("Path {} failed to connect to relay {} (background): {}", outcome->path_id,
                                    log::outside_text(outcome->relay.id), error));
      failed.push_back({std::move(outcome->relay), std::move(error)});
    }
  }
  for (auto& [path_id, sender] : connected) {
    // A sender already there is dropped, which ends that older path's task.
    conn.paths.insert_or_assign(path_id, std::move(sender));
    mark_path(conn.session, path_id, PathEvent::Connected);
  }
  if (!failed.empty()) spawn_burn_reports(conn.config.user_token, conn.relays, std::move(failed));
  if (closed) conn.connect_results.reset();
}

void spawn_burn_reports(std::string user_token, std::vector<RelayEntry> relays, std::vector<FailedConnect> failures) {
  if (user_token.empty() || failures.empty()) return;
  std::shared_ptr<const backend::BackendClient> client;
  try {
    client = std::make_shared<const backend::BackendClient>(std::move(relays));
  } catch (...) {
    KLOG_DEBUG(TARGET, fmt::format("burn-report skipped: BackendClient init failed: {}", current_error().message()));
    return;
  }
  auto workers = Runtime::current().workers();
  for (auto& failure : failures) {
    asio::co_spawn(workers, backend::burn_report(client, user_token, failure.relay.id, std::move(failure.error)),
                   asio::detached);
  }
}

}  // namespace kelvo::client
