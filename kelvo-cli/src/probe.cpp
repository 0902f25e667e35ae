// `probe`: can one relay be reached over TLS, QUIC and secure WebSocket?
// Each transport is connected (bounded by the time limit), reported on one
// line and closed again; nothing is sent over it.
#include "kelvo/cli/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/transport/quic.hpp"
#include "kelvo/transport/tls.hpp"
#include "kelvo/transport/websocket.hpp"

namespace kelvo::cli {

namespace {

namespace asio = boost::asio;
using namespace kelvo::transport;
using Clock = std::chrono::steady_clock;

// The name offered to the relay; its certificate is not checked, so any serves.
constexpr const char* SERVER_NAME = "localhost";

struct Connected {
  double elapsed_ms;
  std::unique_ptr<Transport> transport;
};
struct Failed {
  std::string shown;
};
struct TimedOut {};
using Outcome = std::variant<Connected, Failed, TimedOut>;
// Not a variant itself, so that racing it against the limit keeps it whole.
struct Finished {
  Outcome outcome;
};

using Connect = std::function<asio::awaitable<std::unique_ptr<Transport>>()>;

asio::awaitable<Finished> connect_timed(Clock::time_point start, const Connect& connect) {
  try {
    auto transport = co_await connect();
    std::chrono::duration<double> elapsed = Clock::now() - start;
    co_return Finished{Connected{elapsed.count() * 1000, std::move(transport)}};
  } catch (const TransportError& e) {
    co_return Finished{Failed{e.message()}};
  }
}

// Done once the attempt has had what it can do without waiting for the
// relay: a completion it got at once (a refused connect) was queued when it
// started, before this turn; what the relay sends comes after it.
asio::awaitable<void> first_poll() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Bounds only the connect; a limit too far away to be reached is none. The
// attempt goes first, so one done at once wins even over a limit of zero.
asio::awaitable<Outcome> attempt(Clock::time_point start, std::uint64_t timeout_secs, Connect connect) {
  using namespace asio::experimental::awaitable_operators;
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  if (timeout_secs >= static_cast<std::uint64_t>(room.count()))
    co_return (co_await connect_timed(start, connect)).outcome;
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(timeout_secs));
  auto limit_reached = timeout_secs == 0 ? first_poll() : limit.async_wait(asio::use_awaitable);
  auto first = co_await (connect_timed(start, connect) || std::move(limit_reached));
  if (first.index() == 1) co_return TimedOut{};
  co_return std::move(std::get<0>(first).outcome);
}

template <class T>
asio::awaitable<std::unique_ptr<Transport>> boxed(asio::awaitable<std::unique_ptr<T>> connect) {
  co_return co_await std::move(connect);
}

asio::awaitable<void> report(std::string_view label, Outcome outcome) {
  out(label);
  if (auto* ok = std::get_if<Connected>(&outcome)) {
    out(fmt::format("OK ({:.1f}ms)\n", ok->elapsed_ms));
    try {
      co_await ok->transport->close();
    } catch (const std::exception&) {
      // The connection was up; how it ends does not change the result.
    }
  } else if (auto* failed = std::get_if<Failed>(&outcome)) {
    out(fmt::format("FAILED ({})\n", failed->shown));
  } else {
    out("TIMEOUT\n");
  }
}

}  // namespace

asio::awaitable<void> cmd_probe(std::string relay, std::uint64_t timeout_secs) {
  const SocketAddr addr = parse_socket_addr(relay);
  out(fmt::format("Probing relay at {}...\n\n", format_socket_addr(addr)));

  SharedTlsConfig tls = build_insecure_tls_config();
  auto start = Clock::now();
  co_await report("  TLS (TCP):  ", co_await attempt(start, timeout_secs, [&] {
    return boxed(connect_tls(addr, SERVER_NAME, tls));
  }));

  start = Clock::now();
  co_await report("  QUIC (UDP): ", co_await attempt(start, timeout_secs, [&] {
    return boxed(connect_quic(addr, SERVER_NAME, build_quic_client_config(build_insecure_tls_config())));
  }));

  start = Clock::now();
  co_await report("  WSS (TCP):  ", co_await attempt(start, timeout_secs, [&] {
    return boxed(connect_wss(addr, SERVER_NAME, build_insecure_tls_config(), std::nullopt));
  }));

  out("\nDone.\n");
}

}  // namespace kelvo::cli
