// The client's link to the relay network during one wg run: the session, the
// sending end of every live path, the channels on which the path tasks report
// frames and deaths, the relays behind the paths and the results of path
// connects that finish in the background.
//
// Rules of the module:
// - One task owns a Connection at a time (the I/O loop, after the bring-up);
//   nothing in it is locked. Path tasks and connect tasks reach it only
//   through bounded channels.
// - `paths` holds the only long-lived PathSender of each path: removing or
//   replacing an entry closes that path's outbound channel, which ends its
//   path_io_task.
// - A path_io_task reports its own path id once on path_down_events when it
//   ends, whatever ended it. A connect that fails starts no task and reports
//   nothing there.
// - The reorder timeout and the path weights are recomputed from the inbound
//   side at most once per 5 whole seconds.
// - Every inbound frame and every reorder tick first takes the background
//   connect results already waiting, never waiting for more.
// - A failed background connect becomes a burn report, never while the user
//   token is empty.
#pragma once

#include "kelvo/common/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo/client/config.hpp"
#include "kelvo/client/session.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/core/types.hpp"
#include "kelvo/transport/websocket.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

inline constexpr std::size_t INBOUND_FRAMES_CAPACITY = 4096;
inline constexpr std::size_t PATH_DOWN_EVENTS_CAPACITY = 64;
inline constexpr std::size_t PATH_OUTBOUND_CAPACITY = 1024;
inline constexpr std::chrono::milliseconds ENDPOINT_CONNECT_TIMEOUT{8000};
inline constexpr std::chrono::seconds RECOMPUTE_INTERVAL{5};
// The round trip and amount a path is credited with once it has connected.
inline constexpr std::chrono::milliseconds CONNECTED_PATH_RTT{50};
inline constexpr std::uint64_t CONNECTED_PATH_AMOUNT = 100;

// ---- Bounded channels -------------------------------------------------------
//
// A sending end may be copied; the receiver sees the channel closed once every
// copy has gone and what was queued has been taken. The receiving end is
// unique; once it has gone, sends complete at once and their values are
// dropped, so no sender waits for a receiver that will never come.
//
// A receive may be abandoned (cancelled) without losing a value. The
// runtime's buffered channel cannot have a waiting receive cancelled (it then
// stops buffering), so the receiver never waits on the values themselves: it
// takes what is there and otherwise waits on an unbuffered doorbell that
// every send rings.

// A wake-up for a task that waits for several sources at once and then
// looks at each without waiting. Rings made while nobody waits are kept as
// one, so a ring between a look and the wait is not slept through; a wake-up
// may find nothing new.
class Bell {
 public:
  explicit Bell(const asio::any_io_executor& ex) : signal_(ex, 1) {}
  void ring() { (void)signal_.try_send(boost::system::error_code{}); }
  // Not to be cancelled: the runtime's buffered channel cannot take it.
  asio::awaitable<void> wait() {
    if (!signal_.try_receive([](boost::system::error_code) {})) co_await signal_.async_receive(asio::use_awaitable);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const asio::any_io_executor& ex, std::size_t capacity)
      : items(ex, capacity), doorbell(ex), receiver_gone(ex) {}

  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> items;
  Signal doorbell;       // wakes the receiver if it waits; a ring nobody waits for is lost
  Signal receiver_gone;  // closed when the receiving end goes, waking every sender waiting for room
  // Rung with the doorbell once the receiver has set it (once); `watcher`
  // is published only after `watcher_owner` holds it, and neither changes again.
  std::shared_ptr<Bell> watcher_owner;
  std::atomic<Bell*> watcher{nullptr};
  std::atomic<bool> receiver_left{false};
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> senders_left{false};

  void ring() {
    doorbell.try_send(boost::system::error_code{});
    if (Bell* bell = watcher.load(std::memory_order_acquire)) bell->ring();
  }
  void sender_dropped() {
    if (senders.fetch_sub(1) != 1) return;
    senders_left.store(true);
    ring();
  }
  void receiver_dropped() {
    receiver_left.store(true);
    receiver_gone.close();
  }

  // False when the receiver went first. A value that found room rings like
  // any other: the receiver may have looked, found nothing and gone to wait
  // between the full try and the room.
  asio::awaitable<bool> wait_for_room(T value) {
    auto [order, failed, gone] = co_await asio::experimental::make_parallel_group(
                                     items.async_send(boost::system::error_code{}, std::move(value), asio::deferred),
                                     receiver_gone.async_receive(asio::deferred))
                                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)gone;
    bool sent = order[0] == 0 && !failed;
    if (sent) ring();
    co_return sent;
  }

  // Waits for a ring. The receiver registers first and looks again after,
  // so a value sent just before it waited is not slept through.
  //
  // A ring on another worker can resume the waiting coroutine there, and end
  // the frame that holds the initiation, before async_receive has returned:
  // after it the initiation touches only its own arguments.
  static asio::awaitable<void> wait_for_ring(std::shared_ptr<ChannelState> state) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<ChannelState> self) {
          self->doorbell.async_receive(std::move(handler));
          if (self->items.ready() || self->senders_left.load()) self->ring();
        },
        asio::use_awaitable, std::move(state));
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // A sender of no channel: every send fails.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { ++state_->senders; }
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->sender_dropped();
  }

  // Waits for room. False when the receiving end has gone (the value is dropped).
  asio::awaitable<bool> send(T value) const;
  // False when the channel is full or the receiving end has gone.
  bool try_send(T value) const {
    if (!state_ || state_->receiver_left.load()) return false;
    if (!state_->items.try_send(boost::system::error_code{}, std::move(value))) return false;
    state_->ring();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; none once every sender has gone and nothing is left.
  // A cancelled receive throws and takes nothing.
  asio::awaitable<std::optional<T>> receive();

  // From now on every value, and the last sender going, also rings `bell`:
  // for a task that waits for this channel among others. What was sent
  // before rang nothing, so the task looks before it first waits. Once per
  // channel.
  void ring_also(std::shared_ptr<Bell> bell) {
    assert(state_->watcher_owner == nullptr);
    state_->watcher_owner = std::move(bell);
    state_->watcher.store(state_->watcher_owner.get(), std::memory_order_release);
  }

  enum class Poll { Value, Empty, Closed };
  // A value already waiting, without waiting for one.
  Poll try_receive(std::optional<T>& out) {
    auto take = [&](boost::system::error_code ec, T value) {
      if (!ec) out.emplace(std::move(value));
    };
    if (state_->items.try_receive(take) && out) return Poll::Value;
    if (!state_->senders_left.load()) return Poll::Empty;
    // Every sender has gone; a value sent before the last one left is still here.
    if (state_->items.try_receive(take) && out) return Poll::Value;
    return Poll::Closed;
  }

 private:
  void release() {
    if (state_) state_->receiver_dropped();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& ex, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- Connection -------------------------------------------------------------

struct ConnectionConfig {
  std::string user_token;
  std::string desired_region;
  core::Key server_pubkey{};
  std::uint8_t num_paths = 0;  // initial paths, read by the bring-up
};

// Whole data frames for one path's transport.
using PathSender = Sender<core::Bytes>;

struct PathConnectOutcome {
  RelayEntry relay;
  std::variant<PathSender, std::string> result;  // the path's sender, or the error text
  std::uint8_t path_id = 0;
};

template <class T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel of the connection, on the runtime's worker pool.
template <class T>
ChannelEnds<T> new_channel(std::size_t capacity) {
  auto [sender, receiver] = make_channel<T>(Runtime::current().workers(), capacity);
  return {std::move(sender), std::move(receiver)};
}

// The monotonic clock of the recomputation limit; tests drive their own.
using MonotonicNow = std::function<multipath::Clock::time_point()>;

struct Connection {
  // The session towards the configured server key, both channels new, no
  // paths, relays or background connects. Channels live on the runtime's
  // worker pool.
  explicit Connection(ConnectionConfig config, MonotonicNow now = multipath::Clock::now);

  ConnectionConfig config;
  Session session;
  std::vector<RelayEntry> relays;  // the run's full list; burn reports build their backend client from it
  multipath::Clock::time_point last_recompute;
  std::map<std::uint8_t, PathSender> paths;
  ChannelEnds<core::InboundFrame> inbound_frames;
  ChannelEnds<std::uint8_t> path_down_events;
  std::map<std::uint8_t, RelayEntry> relay_info;
  std::optional<Receiver<PathConnectOutcome>> connect_results;
  MonotonicNow now;
};

// Each hands out the stored receiving end once; a later call gets a closed one.
Receiver<core::InboundFrame> take_inbound_receiver(Connection& conn);
Receiver<std::uint8_t> take_path_down_receiver(Connection& conn);

// Called for every frame a path task delivered.
std::vector<core::StreamPacket> on_inbound_frame(Connection& conn, core::InboundFrame frame);
// Called on the I/O loop's 50 ms tick: packets whose wait for a gap ended.
std::vector<core::StreamPacket> on_reorder_tick(Connection& conn);
// Called when a path's task reported it down: its sender goes, it gets no weight.
void mark_path_dead(Connection& conn, std::uint8_t path_id);
// Called after a successful reconnect.
void mark_path_alive(Connection& conn, std::uint8_t path_id);
std::size_t active_path_count(const Connection& conn);
// Takes the background connect results already waiting; never waits.
void drain_background_connects(Connection& conn);

struct FailedConnect {
  RelayEntry relay;
  std::string error;
};
// One detached burn report per failure, all sharing one backend client built
// from `relays`. Nothing at all for an empty token.
void spawn_burn_reports(std::string user_token, std::vector<RelayEntry> relays, std::vector<FailedConnect> failures);

// ---- Paths ------------------------------------------------------------------

struct AttemptTimedOut {
  std::chrono::milliseconds after;
};

// One endpoint's connect attempt inside connect_path.
struct EndpointAttempt {
  EndpointTransport transport = EndpointTransport::Wss;
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::variant<std::unique_ptr<transport::WebSocketTransport>, std::string, AttemptTimedOut> outcome;
};

// The pinned secure WebSocket to one endpoint. Throws Error.
asio::awaitable<std::unique_ptr<transport::WebSocketTransport>> connect_endpoint(const Endpoint& endpoint);
// connect_endpoint, abandoned (and whatever it opened released) after `timeout`.
asio::awaitable<EndpointAttempt> connect_with_timeout(const Endpoint& endpoint, std::chrono::milliseconds timeout);

// Dials every "wss" endpoint of the relay at once, keeps one connected
// transport at random, sends the handshake on it and starts its
// path_io_task. Throws Error with the relay's failure text.
asio::awaitable<PathSender> connect_path(const RelayEntry& relay, std::uint8_t path_id, std::string handshake,
                                         Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down);

// The connect of one initial path; its outcome goes on `results`.
asio::awaitable<void> connect_relay_task(RelayEntry relay, std::uint8_t path_id, std::string handshake,
                                         Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down,
                                         Sender<PathConnectOutcome> results);

// Moves frames between one connected transport and the rest of the client
// until the relay, the transport or the outbound channel ends it. Runs on the
// transport's strand.
asio::awaitable<void> path_io_task(std::unique_ptr<transport::WebSocketTransport> transport,
                                   Receiver<core::Bytes> outbound,
                                   Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down,
                                   std::uint8_t path_id);

// Gives the path new parameters in the current session and connects it
// again. On failure the path stays out of the scheduler and `paths` is left
// as it was. Throws Error.
asio::awaitable<void> reconnect_path(Connection& conn, const RelayEntry& relay, std::uint8_t path_id);

// ---- Bring-up and reset ------------------------------------------------------

// How a path is connected again: reconnect_path in a run, a fake in tests.
using PathReconnect = std::function<asio::awaitable<void>(Connection&, const RelayEntry&, std::uint8_t)>;

// Connects the first min(relay count, num_paths) relays as paths 0, 1, ...
// at once and returns as soon as one is up; the others join in the
// background. Throws Error when none can be tried or none comes up.
asio::awaitable<void> connect_initial_paths(Connection& conn, const std::vector<RelayEntry>& relays);

// A new session (id and end-to-end keys) and new channels, then every path
// that was ever given a relay connected again, one after the other. Gives the
// ids of the paths that did not come back.
asio::awaitable<std::vector<std::uint8_t>> reset_session(Connection& conn,
                                                         const PathReconnect& reconnect = reconnect_path);

// ---- Channel operations that wait -------------------------------------------

template <class T>
asio::awaitable<bool> Sender<T>::send(T value) const {
  auto state = state_;  // the channel outlives this send even if the sender goes
  if (!state || state->receiver_left.load()) co_return false;
  if (state->items.try_send(boost::system::error_code{}, std::move(value))) {
    state->ring();
    co_return true;
  }
  // Full: wait for room, or for the receiver to go, whichever comes first,
  // on a strand of our own since the loser is cancelled.
  auto strand = asio::make_strand(state->items.get_executor());
  bool sent = co_await asio::co_spawn(strand, state->wait_for_room(std::move(value)), asio::use_awaitable);
  co_return sent;
}

template <class T>
asio::awaitable<std::optional<T>> Receiver<T>::receive() {
  auto state = state_;
  for (;;) {
    std::optional<T> out;
    auto poll = try_receive(out);
    if (poll == Poll::Value) co_return out;
    if (poll == Poll::Closed) co_return std::nullopt;
    co_await detail::ChannelState<T>::wait_for_ring(state);
  }
}

}  // namespace kelvo::client
