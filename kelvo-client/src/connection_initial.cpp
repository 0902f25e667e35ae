// The initial multipath connect of a wg run: one connect task per initial
// path, and the run goes on with the first path that comes up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "kelvo/client/connection.hpp"
#include "kelvo/client/handshake.hpp"
#include "kelvo/common/clock.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"

namespace kelvo::client {

namespace {

constexpr const char* TARGET = "kelvo_client::connection";

struct ConnectAttempt {
  RelayEntry relay;
  std::string handshake;
  std::uint8_t path_id = 0;
};

std::string failure_list(const std::vector<FailedConnect>& failures) {
  if (failures.empty()) return "unknown";
  std::vector<std::string> parts;
  for (const auto& f : failures) parts.push_back(fmt::format("{} => {}", log::outside_text(f.relay.id), f.error));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Every attempt is prepared before any connect starts, so a failure here
// leaves no task behind.
std::vector<ConnectAttempt> prepare_attempts(Connection& conn, const std::vector<RelayEntry>& relays, std::size_t n) {
  auto& session = conn.session;
  std::vector<ConnectAttempt> attempts;
  for (std::size_t w = 0; w < n; ++w) {
    auto path_id = static_cast<std::uint8_t>(w);
    conn.relay_info.insert_or_assign(path_id, relays[w]);
    std::string handshake =
        build_path_handshake(session, path_id, conn.config.user_token, conn.config.desired_region);
    mark_path(session, path_id, PathEvent::Connecting);
    attempts.push_back({relays[w], std::move(handshake), path_id});
  }
  return attempts;
}

void on_first_success(Connection& conn, std::uint8_t path_id, PathSender sender) {
  conn.paths.insert_or_assign(path_id, std::move(sender));
  mark_path(conn.session, path_id, PathEvent::Connected);
  update_reorder_timeout(conn.session);
}

}  // namespace

asio::awaitable<void> connect_initial_paths(Connection& conn, const std::vector<RelayEntry>& relays) {
  // The first num_paths relays; none at all fails at once.
  auto t_connect = std::chrono::steady_clock::now();
  std::size_t n = std::min<std::size_t>(relays.size(), conn.config.num_paths);
  if (n == 0) throw Error("Failed to connect to any relay");

  // The relay list, and each path's id, relay and handshake.
  conn.relays = relays;
  std::vector<ConnectAttempt> attempts = prepare_attempts(conn, relays, n);

  // One connect task per path. Room for every outcome, so no connect task waits on the run.
  auto workers = Runtime::current().workers();
  std::optional<Receiver<PathConnectOutcome>> results;
  {
    auto [results_tx, results_rx] = make_channel<PathConnectOutcome>(workers, n);
    for (auto& attempt : attempts)
      asio::co_spawn(workers,
                     connect_relay_task(std::move(attempt.relay), attempt.path_id, std::move(attempt.handshake),
                                        conn.inbound_frames.sender, conn.path_down_events.sender, results_tx),
                     asio::detached);
    results.emplace(std::move(results_rx));
  }

  // Outcomes in arrival order until the first success.
  std::vector<FailedConnect> failures;
  for (;;) {
    std::optional<PathConnectOutcome> outcome = co_await results->receive();
    if (!outcome) break;
    if (auto* error = std::get_if<std::string>(&outcome->result)) {
      KLOG_WARN(TARGET, fmt::format("Path {} failed to connect to relay {}: {}", outcome->path_id, log::outside_text(outcome->relay.id),
                                    *error));
      failures.push_back({std::move(outcome->relay), std::move(*error)});
      continue;
    }

    // The first success brings the run up; the rest stay with the connection.
    std::uint8_t path_id = outcome->path_id;
    on_first_success(conn, path_id, std::get<PathSender>(std::move(outcome->result)));
    std::size_t in_flight = n - 1 - std::min(n - 1, failures.size());
    KLOG_INFO(TARGET, "Path connected (first-success)", log::field("path_id", path_id),
              log::field("in_flight", in_flight), log::field("elapsed_ms", ms_since(t_connect)));
    if (!failures.empty()) spawn_burn_reports(conn.config.user_token, conn.relays, std::move(failures));
    if (in_flight > 0) {
      conn.connect_results = std::move(results);
    } else {
      results.reset();
    }
    co_return;
  }

  // Nothing came up: nothing is reported as burned.
  throw Error(fmt::format("Failed to connect to any relay ({} attempt{} failed): {}", failures.size(),
                          failures.size() == 1 ? "" : "s", failure_list(failures)));
}

}  // namespace kelvo::client
