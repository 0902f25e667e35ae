// A path: one pinned secure WebSocket to one relay, opened with the path's
// handshake and then driven by its own task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvo/client/connection.hpp"
#include "kelvo/client/handshake.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/transport/tls_config.hpp"
#include "kelvo/transport/websocket.hpp"

namespace kelvo::client {

namespace {

constexpr const char* TARGET = "kelvo_client::connection";

using asio::experimental::make_parallel_group;
using transport::WebSocketTransport;

const char* debug_form(EndpointTransport transport) { return transport == EndpointTransport::Wss ? "Wss" : "Grpc"; }

std::string debug_form(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", log::debug_quote(*text)) : "None";
}

std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return current_error().message();
  }
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text an unsuccessful attempt contributes to the relay's failure.
std::optional<std::string> failure_text(const EndpointAttempt& attempt) {
  auto where = fmt::format("{} {}:{}", debug_form(attempt.transport), attempt.ip.to_string(), attempt.port);
  if (auto* error = std::get_if<std::string>(&attempt.outcome)) return fmt::format("{} -> {}", where, *error);
  if (auto* timeout = std::get_if<AttemptTimedOut>(&attempt.outcome))
    return fmt::format("{} -> timeout {}ms", where, timeout->after.count());
  return std::nullopt;
}

// ---- One turn of a path task ------------------------------------------------

struct OutboundEvent {
  std::optional<core::PacketBuffer> frame;  // none: every sender has gone
};
struct InboundEvent {
  std::optional<core::PacketBuffer> message;  // none: the relay closed, or the receive failed
};
using TurnEvent = std::variant<OutboundEvent, InboundEvent>;

// What a poll of one source found, as that source's event; none when it had nothing.
template <class Event>
std::optional<TurnEvent> polled(Receiver<core::PacketBuffer>::Poll poll, std::optional<core::PacketBuffer>& taken) {
  switch (poll) {
    case Receiver<core::PacketBuffer>::Poll::Value:
      return Event{std::move(taken)};
    case Receiver<core::PacketBuffer>::Poll::Closed:
      return Event{std::nullopt};
    case Receiver<core::PacketBuffer>::Poll::Empty:
      break;
  }
  return std::nullopt;
}

std::optional<TurnEvent> poll_outbound(Receiver<core::PacketBuffer>& outbound) {
  std::optional<core::PacketBuffer> frame;
  return polled<OutboundEvent>(outbound.try_receive(frame), frame);
}

// A failed receive ends the path like a closed one.
std::optional<TurnEvent> poll_relay(WebSocketTransport& transport) {
  std::optional<core::PacketBuffer> message;
  return polled<InboundEvent>(transport.try_recv(message), message);
}

// Waits for the outbound channel and the relay at once: both are looked at,
// the one asked first chosen at random, and the task sleeps on the bell that
// both ring when neither has anything. Nothing is taken that is not served.
asio::awaitable<TurnEvent> next_event(WebSocketTransport& transport, Receiver<core::PacketBuffer>& outbound,
                                      Bell& bell) {
  for (;;) {
    bool frame_first = core::random_below(2) == 0;
    std::optional<TurnEvent> event = frame_first ? poll_outbound(outbound) : poll_relay(transport);
    if (!event) event = frame_first ? poll_relay(transport) : poll_outbound(outbound);
    if (event) co_return std::move(*event);
    co_await bell.wait();
  }
}

// The frame a turn took and those waiting behind it (up to PATH_WRITE_BYTES),
// into `batch`, whose room the path keeps from write to write.
void frames_to_write(core::PacketBuffer first, Receiver<core::PacketBuffer>& outbound,
                     std::vector<core::PacketBuffer>& batch) {
  batch.clear();
  std::size_t bytes = first.size();
  batch.push_back(std::move(first));
  std::optional<core::PacketBuffer> next;
  while (bytes < core::PATH_WRITE_BYTES && outbound.try_receive(next) == Receiver<core::PacketBuffer>::Poll::Value) {
    bytes += next->size();
    batch.push_back(std::move(*next));
    next.reset();
  }
}

// The room of a path's write batch, kept from turn to turn.
using WriteBatch = std::vector<core::PacketBuffer>;

// Serves one event; false when the path is to be left (its line logged).
asio::awaitable<bool> serve_event(TurnEvent event, WebSocketTransport& transport,
                                  Receiver<core::PacketBuffer>& outbound, WriteBatch& batch,
                                  Sender<core::InboundFrame>& inbound, std::uint8_t path_id) {
  if (auto* out = std::get_if<OutboundEvent>(&event)) {
    if (!out->frame) {
      KLOG_DEBUG(TARGET, fmt::format("Path {} writer closed, closing transport", path_id));
      try {
        co_await transport.close();
      } catch (...) {
      }
      co_return false;
    }
    try {
      // The buffers go back to their pool once written.
      frames_to_write(std::move(*out->frame), outbound, batch);
      co_await transport.send_all(batch);
      batch.clear();
      co_return true;
    } catch (...) {
    }
    KLOG_WARN(TARGET, fmt::format("Path {} send failed, disconnecting", path_id));
    co_return false;
  }
  auto& in = std::get<InboundEvent>(event);
  if (!in.message) {
    KLOG_WARN(TARGET, fmt::format("Path {} recv failed, disconnecting", path_id));
    co_return false;
  }
  // The session works on the message in the buffer it came in. Shorter
  // messages are not frames; the path id is the frame's own.
  core::PacketBuffer& frame = *in.message;
  if (auto header = take_data_frame_header(frame)) {
    // Named, not a temporary in the awaited call: g++ 12 may destroy such a temporary twice.
    core::InboundFrame inbound_frame{std::move(frame), header->seq, header->path_id};
    co_await inbound.send(std::move(inbound_frame));
  }
  co_return true;
}

// Runs the path until one of the leaving cases.
asio::awaitable<void> serve_path(WebSocketTransport& transport, Receiver<core::PacketBuffer>& outbound, Bell& bell,
                                 Sender<core::InboundFrame>& inbound, std::uint8_t path_id) {
  WriteBatch batch;
  for (;;) {
    TurnEvent event = co_await next_event(transport, outbound, bell);
    bool go_on = co_await serve_event(std::move(event), transport, outbound, batch, inbound, path_id);
    if (!go_on) co_return;
  }
}

}  // namespace

// ---- Connecting -------------------------------------------------------------

asio::awaitable<std::unique_ptr<WebSocketTransport>> connect_endpoint(const Endpoint& endpoint) {
  SocketAddr address{endpoint.ip, endpoint.port};
  transport::CertHash pin;
  try {
    pin = transport::parse_cert_hash(endpoint.cert_hash);
  } catch (const transport::TlsConfigError& e) {
    throw Error(fmt::format("invalid cert_hash: {}", e.message()));
  }
  auto tls = transport::build_pinned_tls_config(pin);
  std::string host = endpoint.sni ? *endpoint.sni : endpoint.ip.to_string();
  std::unique_ptr<WebSocketTransport> connected;
  try {
    auto wss = co_await transport::connect_wss(address, std::move(host), std::move(tls), endpoint.front_sni);
    connected = std::move(wss);
  } catch (const transport::TransportError& e) {
    throw Error(fmt::format("WSS connect failed: {}", e.message()));
  }
  co_return connected;
}

asio::awaitable<EndpointAttempt> connect_with_timeout(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  auto [order, error, connected, timer_ec] =
      co_await make_parallel_group(asio::co_spawn(ex, connect_endpoint(endpoint), asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  EndpointAttempt attempt{endpoint.transport, endpoint.ip, endpoint.port, {}};
  if (order[0] == 1) {
    attempt.outcome = AttemptTimedOut{timeout};  // a transport that made it anyway is released here
  } else if (error) {
    attempt.outcome = message_of(error);
  } else {
    attempt.outcome = std::move(connected);
  }
  co_return attempt;
}

asio::awaitable<PathSender> connect_path(const RelayEntry& relay, std::uint8_t path_id, std::string handshake,
                                         Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down) {
  // Only secure WebSocket endpoints can carry a path.
  std::vector<const Endpoint*> endpoints;
  for (const auto& endpoint : relay.endpoints)
    if (endpoint.transport == EndpointTransport::Wss) endpoints.push_back(&endpoint);
  if (endpoints.empty())
    throw Error(fmt::format("relay {} has no endpoints with supported transports (Wss)", log::outside_text(relay.id)));

  // Dial them all at once; each attempt is bounded, so this takes one
  // time-out at most. The attempts, the transports they open and the path
  // task all live on the caller's loop.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(ex, connect_with_timeout(*endpoints[0], ENDPOINT_CONNECT_TIMEOUT), asio::deferred));
  std::vector<Op> ops;
  for (const auto* endpoint : endpoints)
    ops.push_back(asio::co_spawn(ex, connect_with_timeout(*endpoint, ENDPOINT_CONNECT_TIMEOUT), asio::deferred));
  auto [order, errors, attempts] =
      co_await make_parallel_group(std::move(ops)).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  // The failures in endpoint order; none connected fails the path.
  std::vector<std::string> failures;
  std::vector<std::size_t> connected;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (errors[i]) attempts[i] = {endpoints[i]->transport, endpoints[i]->ip, endpoints[i]->port, message_of(errors[i])};
    if (auto text = failure_text(attempts[i])) {
      failures.push_back(std::move(*text));
    } else {
      connected.push_back(i);
    }
  }
  if (connected.empty())
    throw Error(fmt::format("relay {}: all {} endpoints failed; errors: {}", log::outside_text(relay.id), endpoints.size(),
                            fmt::join(failures, " | ")));

  // One of the connected transports at random; the others are dropped
  // without a closing handshake.
  std::size_t chosen = connected[core::random_below(connected.size())];
  const Endpoint& endpoint = *endpoints[chosen];
  KLOG_INFO(TARGET, fmt::format("relay {}: chose endpoint {} {}:{} sni={} (dropped {} other successes)",
                                log::outside_text(relay.id),
                                debug_form(endpoint.transport), endpoint.ip.to_string(), endpoint.port,
                                debug_form(endpoint.sni), connected.size() - 1));
  auto transport = std::get<std::unique_ptr<WebSocketTransport>>(std::move(attempts[chosen].outcome));
  attempts.clear();

  // The handshake is the path's first message; no answer is awaited.
  try {
    co_await transport->send(as_bytes(handshake));
  } catch (const transport::TransportError& e) {
    throw Error(fmt::format("Failed to send handshake: {}", e.message()));
  }

  // The path's outbound channel and its I/O task, on the transport's loop.
  auto [sender, receiver] = make_channel<core::PacketBuffer>(ex, PATH_OUTBOUND_CAPACITY);
  asio::co_spawn(
      ex, path_io_task(std::move(transport), std::move(receiver), std::move(inbound), std::move(path_down), path_id),
      asio::detached);
  co_return std::move(sender);
}

asio::awaitable<std::variant<PathSender, std::string>> connect_outcome(PathConnect connect, RelayEntry relay,
                                                                      std::uint8_t path_id, std::string handshake,
                                                                      Sender<core::InboundFrame> inbound,
                                                                      Sender<std::uint8_t> path_down) {
  try {
    PathSender sender = co_await connect(relay, path_id, std::move(handshake), std::move(inbound), std::move(path_down));
    co_return std::move(sender);
  } catch (...) {
    co_return current_error().message();
  }
}

asio::awaitable<void> connect_relay_task(RelayEntry relay, std::uint8_t path_id, std::string handshake,
                                         Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down,
                                         Sender<PathConnectOutcome> results) {
  auto result = co_await connect_outcome(connect_path, relay, path_id, std::move(handshake), std::move(inbound),
                                         std::move(path_down));
  // With the receiver gone the outcome is dropped, and a sender in it closes its path.
  PathConnectOutcome outcome{std::move(relay), std::move(result), path_id};
  co_await results.send(std::move(outcome));
}

asio::awaitable<void> path_io_task(std::unique_ptr<WebSocketTransport> transport, Receiver<core::PacketBuffer> outbound,
                                   Sender<core::InboundFrame> inbound, Sender<std::uint8_t> path_down,
                                   std::uint8_t path_id) {
  // The outbound channel and the relay's arrivals ring one bell.
  auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor);
  outbound.ring_also(bell);
  transport->on_arrival([bell] { bell->ring(); });
  try {
    co_await serve_path(*transport, outbound, *bell, inbound, path_id);
  } catch (...) {
    // Whatever ended the path, it is reported down below.
  }
  co_await path_down.send(path_id);
}

std::string prepare_reconnect(Connection& conn, std::uint8_t path_id) {
  std::string handshake =
      build_path_handshake(conn.session, path_id, conn.config.user_token, conn.config.desired_region);
  // The fresh statistics are credited as a connected path's are.
  mark_path(conn.session, path_id, PathEvent::Connected);
  return handshake;
}

void reconnect_failed(Connection& conn, std::uint8_t path_id) { mark_path(conn.session, path_id, PathEvent::Lost); }

asio::awaitable<void> reconnect_path(Connection& conn, const RelayEntry& relay, std::uint8_t path_id,
                                     const PathConnect& connect) {
  std::exception_ptr failure;
  try {
    // New parameters and fresh statistics, then the path connected into
    // the connection's current channels.
    std::string handshake = prepare_reconnect(conn, path_id);
    Sender<core::InboundFrame> inbound = conn.inbound_frames.sender;
    Sender<std::uint8_t> path_down = conn.path_down_events.sender;
    PathSender sender = co_await connect(relay, path_id, std::move(handshake), std::move(inbound), std::move(path_down));
    conn.paths.insert_or_assign(path_id, std::move(sender));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  reconnect_failed(conn, path_id);
  std::rethrow_exception(failure);
}

}  // namespace kelvo::client
