// The I/O loop of a wg run and its reconnect steps.
//
// Timers of the loop:
// - the reorder tick (50 ms) flushes packets whose wait for a gap ended;
// - the reconnect tick (500 ms) starts the attempts that are due.
// Both skip the ticks they missed while the loop was busy.
//
// A reconnect entry is made when a path dies (attempt 1, due 1 s later),
// when an attempt fails (the next number, due after the backoff from the
// moment its outcome arrives) and when a path does not come back in a
// session reset (attempt 1, due 1 s later); it goes when the path is back.
// An attempt runs as a task of its own that owns copies of what it needs;
// its outcome comes back on the state's outcome channel. That channel and
// the Connection's initial connects still under way make the loop's sixth
// source, where every connect that ended in the background is taken over.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string_view>

#include "kelvo/client/wg_mode.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"

namespace kelvo::client {

namespace {

constexpr const char* TARGET = "kelvo_client::wg_mode";
constexpr const char* CONNECTION_TARGET = "kelvo_client::connection";

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// ---- Reconnect steps --------------------------------------------------------

void reschedule(ReconnectState& state, const ReconnectDriver& driver, std::uint8_t path_id, std::uint32_t attempt) {
  state.schedule.insert_or_assign(path_id,
                                  ReconnectEntry{driver.now() + reconnect_delay(attempt), saturating_inc(attempt)});
}

void log_failed_attempt(std::uint8_t path_id, const std::string& error) {
  KLOG_WARN(CONNECTION_TARGET, fmt::format("Path {} reconnect attempt failed: {}", path_id, error));
}

// One attempt's connect, away from the Connection; its outcome goes on `results`.
asio::awaitable<void> reconnect_task(PathConnect connect, RelayEntry relay, std::uint8_t path_id,
                                     std::string handshake, Sender<core::InboundFrame> inbound,
                                     Sender<std::uint8_t> path_down, Sender<ReconnectOutcome> results) {
  auto result = co_await connect_outcome(std::move(connect), std::move(relay), path_id, std::move(handshake),
                                         std::move(inbound), std::move(path_down));
  // With the receiver gone (a session reset) the outcome is dropped, and a
  // sender in it closes its path.
  ReconnectOutcome outcome{path_id, std::move(result)};
  co_await results.send(std::move(outcome));
}

// Starts one due attempt in the background; false when it failed at once.
bool start_attempt(Connection& conn, ReconnectState& state, const ReconnectDriver& driver,
                   const asio::any_io_executor& ex, std::uint8_t path_id, std::uint32_t attempt, std::uint64_t tick) {
  auto relay = conn.relay_info.find(path_id);
  if (relay == conn.relay_info.end()) {
    reschedule(state, driver, path_id, attempt);
    return false;
  }
  std::string handshake;
  try {
    handshake = prepare_reconnect(conn, path_id);
  } catch (...) {
    reconnect_failed(conn, path_id);
    log_failed_attempt(path_id, current_error().message());
    reschedule(state, driver, path_id, attempt);
    return false;
  }
  // Until it has connected, the path takes no packets.
  mark_path(conn.session, path_id, PathEvent::Connecting);
  state.running.insert_or_assign(path_id, ReconnectState::Running{attempt, tick});
  ++state.ticks[tick].running;
  asio::co_spawn(ex,
                 reconnect_task(driver.connect, relay->second, path_id, std::move(handshake),
                                conn.inbound_frames.sender, conn.path_down_events.sender, state.results->sender),
                 asio::detached);
  return true;
}

// A tick whose attempts have all ended. A success ends the count of failed
// ticks; enough of them with no path alive escalate to a session reset.
asio::awaitable<bool> settle_tick(Connection& conn, ReconnectState& state, const ReconnectDriver& driver,
                                  bool success) {
  if (success) {
    state.failures = 0;
    co_return false;
  }
  state.failures = saturating_inc(state.failures);
  if (state.failures < RESET_FAILED_TICKS || active_path_count(conn) != 0) co_return false;
  KLOG_WARN(TARGET, "WG-mode: all paths down, escalating to reset_session", log::field("failures", state.failures));
  // Attempts of the old session still running lose their outcome.
  state.results.reset();
  state.running.clear();
  state.ticks.clear();
  std::vector<std::uint8_t> failed = co_await reset_session(conn, driver.connect);
  state.schedule.clear();
  state.failures = 0;
  // Paths the reset could not bring back are retried like paths that died;
  // otherwise a reset that fails completely would end the tunnel for good.
  Instant after = driver.now();
  for (std::uint8_t path_id : failed)
    state.schedule.insert_or_assign(path_id, ReconnectEntry{after + RECONNECT_FIRST_DELAY, 1});
  co_return true;
}

// ---- The loop's sources -----------------------------------------------------
//
// A round takes what is already there; when nothing is, the loop sleeps on
// one bell that every channel it reads rings, and a steady tick rings for the
// timers. A busy loop never waits and spawns nothing per round.

// A periodic deadline that skips the ticks it missed.
struct Ticker {
  std::chrono::steady_clock::duration period;
  Instant next;

  bool ready(Instant now) const { return now >= next; }
  void consume(Instant now) {
    next += period;
    if (next <= now) next = now + period;
  }
};

enum Source : std::size_t {
  UPLINK = 0,
  INBOUND = 1,
  REORDER = 2,
  PATH_DOWN = 3,
  RECONNECT = 4,
  CONNECTED = 5,
  SOURCES = 6
};

struct Event {
  Source source = UPLINK;
  core::PacketBuffer datagram{};
  core::InboundFrame frame{};
  std::uint8_t path_id = 0;
};

struct Sources {
  Receiver<core::PacketBuffer> uplink;
  Receiver<core::InboundFrame> inbound;
  Receiver<std::uint8_t> path_down;
  Ticker reorder;
  Ticker reconnect;
  std::shared_ptr<Bell> bell;

  // The initial connects still under way, taken over from the bring-up.
  void watch_initial_connects(Connection& conn) {
    if (conn.connect_results) conn.connect_results->ring_also(bell);
  }

  // The channel of the reconnect attempts' outcomes, new at the start and
  // after every session reset.
  void watch_outcomes(ReconnectState& state) {
    state.results = new_channel<ReconnectOutcome>(core::RECONNECT_RESULTS_CAPACITY);
    state.results->receiver.ring_also(bell);
  }

  // The channels of a new session, read like the first ones. What the old
  // receivers still held goes with them.
  void take_over(Connection& conn, ReconnectState& state) {
    inbound = take_inbound_receiver(conn);
    path_down = take_path_down_receiver(conn);
    inbound.ring_also(bell);
    path_down.ring_also(bell);
    watch_outcomes(state);
  }
};

// A value already waiting; a closed channel never has one.
template <class T>
std::optional<T> take(Receiver<T>& rx) {
  std::optional<T> out;
  (void)rx.try_receive(out);
  return out;
}

// True when a connect has ended in the background: an initial one (or the
// last of them), or a reconnect attempt.
bool connects_ended(const Connection& conn, const ReconnectState& state) {
  return (conn.connect_results && conn.connect_results->ready()) || state.results->receiver.ready();
}

// Checks the sources once, from `start` in cyclic order, without waiting.
std::optional<Event> poll_sources(Sources& s, const Connection& conn, const ReconnectState& state,
                                  std::size_t start, Instant now) {
  for (std::size_t i = 0; i < SOURCES; ++i) {
    auto source = static_cast<Source>((start + i) % SOURCES);
    switch (source) {
      case UPLINK:
        if (auto v = take(s.uplink)) return Event{UPLINK, std::move(*v)};
        break;
      case INBOUND:
        if (auto v = take(s.inbound)) return Event{INBOUND, {}, std::move(*v)};
        break;
      case PATH_DOWN:
        if (auto v = take(s.path_down)) return Event{PATH_DOWN, {}, {}, *v};
        break;
      case CONNECTED:
        if (connects_ended(conn, state)) return Event{CONNECTED};
        break;
      case REORDER:
      case RECONNECT: {
        Ticker& t = source == REORDER ? s.reorder : s.reconnect;
        if (t.ready(now)) {
          t.consume(now);
          return Event{source};
        }
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

// Rings the loop's bell on every reorder tick, for both timers.
asio::awaitable<void> ring_ticks(std::shared_ptr<Bell> bell) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += REORDER_TICK;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    bell->ring();
  }
}

asio::awaitable<void> route_all(std::vector<StreamBuffer>& packets, const Sender<core::PacketBuffer>& kelvo_to_wg,
                                const Sender<WgCredentialsPayload>& wg_creds) {
  for (auto& packet : packets) co_await route_downlink_packet(std::move(packet), kelvo_to_wg, wg_creds);
  packets.clear();
}

// Why an uplink datagram was dropped, for the drops that have a line.
using DropReason = std::optional<std::string_view>;

// One uplink datagram as stream WG_DATA_STREAM onto its path, sealed,
// scheduled and framed in its own buffer, which the path then writes. A
// datagram that cannot go is dropped, which while every path is down is
// the fate of each one: that is a reason given back, not thrown.
asio::awaitable<DropReason> send_uplink(Connection& conn, core::PacketBuffer datagram) {
  auto packet = session_send_in_place(conn.session, WG_DATA_STREAM, datagram);
  if (!packet || !put_data_frame_header(datagram, conn.session.session_id, packet->seq, packet->path_id))
    co_return "Failed to distribute packet";

  // A path without a sender is dropped without a word.
  auto path = conn.paths.find(packet->path_id);
  if (path == conn.paths.end()) co_return std::nullopt;
  bool sent = co_await path->second.send(std::move(datagram));
  if (!sent) co_return "path channel closed";
  co_return std::nullopt;
}

}  // namespace

std::chrono::seconds reconnect_delay(std::uint32_t attempt) {
  std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::min<std::chrono::seconds>(std::chrono::seconds(1u << exponent), RECONNECT_MAX_DELAY);
}

void on_path_down(Connection& conn, ReconnectState& state, std::uint8_t path_id, Instant now) {
  if (auto running = state.running.find(path_id); running != state.running.end()) {
    running->second.down_meanwhile = true;
    return;
  }
  KLOG_WARN(TARGET, "WG-mode: path died, scheduling reconnect", log::field("path", path_id));
  mark_path_dead(conn, path_id);
  state.schedule.insert_or_assign(path_id, ReconnectEntry{now + RECONNECT_FIRST_DELAY, 1});
}

asio::awaitable<bool> on_reconnect_tick(Connection& conn, ReconnectState& state, const ReconnectDriver& driver) {
  // The attempts that are due and not already running; none means nothing happens.
  if (state.schedule.empty()) co_return false;
  Instant now = driver.now();
  std::vector<std::pair<std::uint8_t, std::uint32_t>> due;
  for (const auto& [path_id, entry] : state.schedule)
    if (entry.due <= now && !state.running.contains(path_id)) due.emplace_back(path_id, entry.attempt);
  if (due.empty()) co_return false;

  // Each one in the background; the tick is settled once they have all ended.
  auto ex = co_await asio::this_coro::executor;
  if (!state.results) state.results = new_channel<ReconnectOutcome>(core::RECONNECT_RESULTS_CAPACITY);
  const std::uint64_t tick = ++state.ticks_started;
  for (auto [path_id, attempt] : due) (void)start_attempt(conn, state, driver, ex, path_id, attempt, tick);
  if (state.ticks.contains(tick)) co_return false;
  co_return co_await settle_tick(conn, state, driver, false);
}

asio::awaitable<bool> on_reconnect_outcome(Connection& conn, ReconnectState& state, const ReconnectDriver& driver,
                                           ReconnectOutcome outcome) {
  const std::uint8_t path_id = outcome.path_id;
  auto found = state.running.find(path_id);
  if (found == state.running.end()) co_return false;
  const ReconnectState::Running attempt = found->second;
  state.running.erase(found);
  auto& tick = state.ticks[attempt.tick];

  if (auto* sender = std::get_if<PathSender>(&outcome.result)) {
    conn.paths.insert_or_assign(path_id, std::move(*sender));
    KLOG_INFO(CONNECTION_TARGET, fmt::format("Path {} reconnected successfully", path_id));
    update_reorder_timeout(conn.session);
    KLOG_INFO(TARGET, "WG-mode: path reconnected", log::field("path", path_id), log::field("attempt", attempt.attempt));
    mark_path_alive(conn, path_id);
    state.schedule.erase(path_id);
    tick.success = true;
    // The path it opened has ended already: it dies like any other.
    if (attempt.down_meanwhile) on_path_down(conn, state, path_id, driver.now());
  } else {
    reconnect_failed(conn, path_id);
    log_failed_attempt(path_id, std::get<std::string>(outcome.result));
    reschedule(state, driver, path_id, attempt.attempt);
  }

  if (--tick.running != 0) co_return false;
  const bool success = tick.success;
  state.ticks.erase(attempt.tick);
  co_return co_await settle_tick(conn, state, driver, success);
}

namespace {

// Every connect that has ended in the background: the initial ones through
// the Connection, then the reconnect attempts one by one. True when one of
// them ended in a session reset.
asio::awaitable<bool> take_over_connects(Connection& conn, ReconnectState& state, const ReconnectDriver& driver) {
  drain_background_connects(conn);
  for (;;) {
    std::optional<ReconnectOutcome> outcome = take(state.results->receiver);
    if (!outcome) co_return false;
    if (co_await on_reconnect_outcome(conn, state, driver, std::move(*outcome))) co_return true;
  }
}

}  // namespace

asio::awaitable<void> wg_io_loop(Connection conn, Receiver<core::PacketBuffer> wg_to_kelvo,
                                 Receiver<core::InboundFrame> inbound_frames, Receiver<std::uint8_t> path_down_events,
                                 Sender<core::PacketBuffer> kelvo_to_wg, Sender<WgCredentialsPayload> wg_creds,
                                 ReconnectDriver driver) {
  // The sources, all ringing one bell.
  Instant start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  Sources sources{std::move(wg_to_kelvo),
                  std::move(inbound_frames),
                  std::move(path_down_events),
                  Ticker{REORDER_TICK, start + REORDER_TICK},
                  Ticker{RECONNECT_TICK, start + RECONNECT_TICK},
                  std::make_shared<Bell>(ex)};
  sources.uplink.ring_also(sources.bell);
  sources.inbound.ring_also(sources.bell);
  sources.path_down.ring_also(sources.bell);
  sources.watch_initial_connects(conn);
  asio::co_spawn(ex, ring_ticks(sources.bell), asio::detached);
  ReconnectState state;
  sources.watch_outcomes(state);
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, SOURCES - 1);

  // One round at a time; the winner runs to its end before the next.
  for (;;) {
    std::optional<Event> event;
    for (;;) {
      event = poll_sources(sources, conn, state, pick(rng), std::chrono::steady_clock::now());
      if (event) break;
      co_await sources.bell->wait();
    }
    switch (event->source) {
      case UPLINK:
        if (DropReason dropped = co_await send_uplink(conn, std::move(event->datagram)))
          KLOG_DEBUG(TARGET, fmt::format("wg uplink send: {}", *dropped));
        break;
      case INBOUND:
        co_await route_all(on_inbound_frame(conn, std::move(event->frame)), kelvo_to_wg, wg_creds);
        break;
      case REORDER:
        co_await route_all(on_reorder_tick(conn), kelvo_to_wg, wg_creds);
        break;
      case PATH_DOWN:
        on_path_down(conn, state, event->path_id, driver.now());
        break;
      case RECONNECT:
        if (co_await on_reconnect_tick(conn, state, driver)) sources.take_over(conn, state);
        break;
      case CONNECTED:
        if (co_await take_over_connects(conn, state, driver)) sources.take_over(conn, state);
        break;
      default:
        break;
    }
  }
}

}  // namespace kelvo::client
