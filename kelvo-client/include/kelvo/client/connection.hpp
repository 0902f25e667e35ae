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
// - The I/O loop takes the background connect results as they arrive, as
//   one of its sources, never waiting for them.
// - A failed background connect becomes a burn report, never while the user
//   token is empty.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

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
#include "kelvo/common/channel.hpp"
#include "kelvo/common/runtime.hpp"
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

// ---- Connection -------------------------------------------------------------

struct ConnectionConfig {
  std::string user_token;
  std::string desired_region;
  core::Key server_pubkey{};
  std::uint8_t num_paths = 0;  // initial paths, read by the bring-up
};

// Whole data frames for one path's transport.
using PathSender = Sender<core::PacketBuffer>;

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

// A channel of the connection, on the loop of the calling task.
template <class T>
ChannelEnds<T> new_channel(std::size_t capacity) {
  auto [sender, receiver] = make_channel<T>(Runtime::current().workers(), capacity);
  return {std::move(sender), std::move(receiver)};
}

// The monotonic clock of the recomputation limit; tests drive their own.
using MonotonicNow = std::function<multipath::Clock::time_point()>;

struct Connection {
  // The session towards the configured server key, both channels new, no
  // paths, relays or background connects.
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
  // The stream packets an inbound frame or a tick released, kept from call
  // to call so that a receive allocates nothing.
  std::vector<StreamBuffer> opened;
};

// Each hands out the stored receiving end once; a later call gets a closed one.
Receiver<core::InboundFrame> take_inbound_receiver(Connection& conn);
Receiver<std::uint8_t> take_path_down_receiver(Connection& conn);

// Called for every frame a path task delivered: the stream packets now in
// order, in the connection's list, which the next call empties first.
std::vector<StreamBuffer>& on_inbound_frame(Connection& conn, core::InboundFrame frame);
// Called on the I/O loop's 50 ms tick: packets whose wait for a gap ended,
// in the same list.
std::vector<StreamBuffer>& on_reorder_tick(Connection& conn);
// Called when a path's task reported it down: its sender goes, it gets no weight.
void mark_path_dead(Connection& conn, std::uint8_t path_id);
// Called after a successful reconnect.
void mark_path_alive(Connection& conn, std::uint8_t path_id);
std::size_t active_path_count(const Connection& conn);
// Takes the background connect results already waiting; never waits.
// Called by the I/O loop when some have arrived, or the last connect ended.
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
// transport's loop.
asio::awaitable<void> path_io_task(std::unique_ptr<transport::WebSocketTransport> transport,
                                   Receiver<core::PacketBuffer> outbound,
                                   Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down,
                                   std::uint8_t path_id);

// How a path is connected: connect_path in a run, a fake in tests.
using PathConnect = std::function<asio::awaitable<PathSender>(const RelayEntry&, std::uint8_t, std::string,
                                                               Sender<core::InboundFrame>, Sender<std::uint8_t>)>;

// `connect`, its failure turned into the error's text.
asio::awaitable<std::variant<PathSender, std::string>> connect_outcome(PathConnect connect, RelayEntry relay,
                                                                      std::uint8_t path_id, std::string handshake,
                                                                      Sender<core::InboundFrame> inbound,
                                                                      Sender<std::uint8_t> path_down);

// The steps of a reconnect that touch the connection, before its connect:
// new parameters for the path in the current session, fresh statistics
// credited like a connected path, and the handshake that announces them.
// Throws Error.
std::string prepare_reconnect(Connection& conn, std::uint8_t path_id);
// Called when a reconnect's connect failed: the path stays out of the
// scheduler until a later attempt succeeds.
void reconnect_failed(Connection& conn, std::uint8_t path_id);

// Gives the path new parameters in the current session and connects it
// again. On failure the path stays out of the scheduler and `paths` is left
// as it was. Throws Error.
asio::awaitable<void> reconnect_path(Connection& conn, const RelayEntry& relay, std::uint8_t path_id,
                                     const PathConnect& connect = connect_path);

// ---- Bring-up and reset ------------------------------------------------------

// Connects the first min(relay count, num_paths) relays as paths 0, 1, ...
// at once and returns as soon as one is up; the others join in the
// background. Throws Error when none can be tried or none comes up.
asio::awaitable<void> connect_initial_paths(Connection& conn, const std::vector<RelayEntry>& relays);

// A new session (id and end-to-end keys) and new channels, then every path
// that was ever given a relay connected again, one after the other. Gives the
// ids of the paths that did not come back.
asio::awaitable<std::vector<std::uint8_t>> reset_session(Connection& conn,
                                                         const PathConnect& connect = connect_path);

}  // namespace kelvo::client
