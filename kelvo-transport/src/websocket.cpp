#include "kelvo/transport/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "detail.hpp"

namespace kelvo::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::error_text;
using Kind = TransportError::Kind;

namespace {

// Messages waiting for a receive; the reader waits when it is full.
constexpr std::size_t INBOUND_CAPACITY = 256;
// How long a closing handshake (ours or the relay's) may take before the
// connection is dropped.
constexpr std::chrono::seconds CLOSE_TIMEOUT{5};

using Inbound = asio::experimental::concurrent_channel<void(error_code, std::vector<std::uint8_t>)>;

// The end of the relay's messages, as the reader leaves it in the queue.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

bool is_uri_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The host as the URI and the Host header carry it: IPv6 addresses in brackets.
std::string uri_host(const std::string& host) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v6()) return fmt::format("[{}]", host);
  return host;
}

// Puts the upgrade request's headers in the relay's expected order.
void order_upgrade_headers(websocket::request_type& req, const std::string& host) {
  std::string key(req[beast::http::field::sec_websocket_key]);
  for (auto it = req.begin(); it != req.end();) it = req.erase(it);
  req.insert(beast::http::field::host, host);
  req.insert(beast::http::field::connection, "Upgrade");
  req.insert(beast::http::field::upgrade, "websocket");
  req.insert(beast::http::field::sec_websocket_version, "13");
  req.insert(beast::http::field::sec_websocket_key, key);
}

}  // namespace

struct WebSocketTransport::State {
  State(detail::Strand s, SharedTlsConfig config)
      : strand(std::move(s)),
        tls(std::move(config)),
        ws(strand, tls->context()),
        inbound(strand.get_inner_executor(), INBOUND_CAPACITY),
        send_turn(strand) {}

  detail::Strand strand;
  SharedTlsConfig tls;  // its verifier is consulted during the handshake
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws;
  SocketAddr peer;
  Inbound inbound;
  detail::TurnLock send_turn;
  bool reader_ended = false;  // on the strand
  error_code end_reason;
  std::function<void()> arrived;  // on the strand

  // A message taken from the queue by a receive that was then given up.
  std::mutex kept_mutex;
  std::optional<std::vector<std::uint8_t>> kept;
  void keep(std::vector<std::uint8_t> message) {
    std::lock_guard lock(kept_mutex);
    kept = std::move(message);
  }
  std::optional<std::vector<std::uint8_t>> take_kept() {
    std::lock_guard lock(kept_mutex);
    return std::exchange(kept, std::nullopt);
  }

  void stop() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    inbound.close();
  }
};

namespace {

using State = WebSocketTransport::State;

// Queues what the reader got, waiting for room; false when the transport is gone.
asio::awaitable<bool> queue(const std::shared_ptr<State>& s, error_code ec, std::vector<std::uint8_t> message) {
  if (!s->inbound.try_send(ec, std::move(message))) {
    error_code queued;
    co_await s->inbound.async_send(ec, std::move(message), asio::redirect_error(asio::use_awaitable, queued));
    if (queued) co_return false;
  }
  if (s->arrived) s->arrived();
  co_return true;
}

// The connection's only reader: passes Text messages over (Ping and Pong are
// handled inside the WebSocket layer) and queues Binary payloads. The end of
// the stream or an error is queued last.
asio::awaitable<void> read_messages(std::shared_ptr<State> s) {
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    buffer.clear();
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!s->ws.got_binary()) continue;
    auto data = buffer.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    if (!co_await queue(s, error_code{}, std::vector<std::uint8_t>(bytes, bytes + data.size())))
      co_return;  // the transport is gone
  }
  s->reader_ended = true;
  s->end_reason = ec;
  co_await queue(s, ec, std::vector<std::uint8_t>{});
}

asio::awaitable<std::shared_ptr<State>> open(SocketAddr relay, std::string host, SharedTlsConfig tls,
                                             std::optional<std::string> front_sni, detail::Strand strand) {
  auto s = std::make_shared<State>(strand, std::move(tls));
  auto& tcp = beast::get_lowest_layer(s->ws);
  error_code ec;
  co_await tcp.async_connect(asio::ip::tcp::endpoint(relay.ip, relay.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
  tcp.set_option(asio::ip::tcp::no_delay(true), ec);  // small frames go out at once; best effort
  auto peer = tcp.remote_endpoint(ec);
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
  s->peer = SocketAddr{peer.address(), peer.port()};

  SSL* ssl = s->ws.next_layer().native_handle();
  if (!set_server_name(ssl, front_sni.value_or(host))) throw TransportError(Kind::Tls, "invalid dns name");
  co_await s->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::Tls, handshake_error_text(ssl, ec));

  std::string header_host = uri_host(host);
  std::string uri = fmt::format("wss://{}:{}{}", header_host, relay.port, RELAY_PATH);
  bool bracketed = header_host.size() > host.size();
  if (host.empty() || (!bracketed && !std::all_of(host.begin(), host.end(), is_uri_host_char)))
    throw TransportError(Kind::WebSocket, fmt::format("build ws request: invalid URI `{}`", uri));
  s->ws.set_option(websocket::stream_base::decorator(
      [header_host](websocket::request_type& req) { order_upgrade_headers(req, header_host); }));
  co_await s->ws.async_handshake(header_host, RELAY_PATH, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::WebSocket, error_text(ec));
  s->ws.binary(true);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = CLOSE_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  co_return s;
}

asio::awaitable<void> write_message(std::shared_ptr<State> s, std::span<const std::uint8_t> message) {
  auto turn = co_await s->send_turn.acquire();
  error_code ec;
  co_await s->ws.async_write(asio::buffer(message.data(), message.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::SendFailed, error_text(ec));
}

asio::awaitable<void> send_close(std::shared_ptr<State> s) {
  auto turn = co_await s->send_turn.acquire();
  if (s->reader_ended) throw TransportError(Kind::ConnectionFailed, error_text(s->end_reason));
  error_code ec;
  co_await s->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
}

// What a receive gives for what it took from the queue.
std::optional<std::vector<std::uint8_t>> received(State& s, const error_code& ec, std::vector<std::uint8_t> message) {
  if (!ec) return message;
  // The end stays queued for every later receive.
  s.inbound.try_send(ec, std::vector<std::uint8_t>{});
  if (is_end_of_stream(ec)) return std::nullopt;
  throw TransportError(Kind::ReceiveFailed, error_text(ec));
}

}  // namespace

WebSocketTransport::WebSocketTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketTransport::~WebSocketTransport() {
  detail::stop_on_strand(state_);
}

asio::awaitable<void> WebSocketTransport::send(std::span<const std::uint8_t> message) {
  co_await detail::on_strand(state_->strand, write_message(state_, message));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> WebSocketTransport::recv() {
  auto s = state_;
  if (auto kept = s->take_kept()) co_return std::move(kept);
  auto [ec, message] = co_await s->inbound.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_closed) co_return std::nullopt;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (!ec) {
    // Given up by the caller after the message was taken: kept for the next receive.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      s->keep(std::move(message));
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return received(*s, ec, std::move(message));
}

bool WebSocketTransport::try_recv(std::optional<std::vector<std::uint8_t>>& out) {
  auto& s = *state_;
  if (auto kept = s.take_kept()) {
    out = std::move(kept);
    return true;
  }
  bool taken = false;
  error_code ec;
  std::vector<std::uint8_t> message;
  s.inbound.try_receive([&](error_code got, std::vector<std::uint8_t> m) {
    taken = true;
    ec = got;
    message = std::move(m);
  });
  if (!taken) return false;
  out = received(s, ec, std::move(message));
  return true;
}

void WebSocketTransport::on_arrival(std::function<void()> arrived) { state_->arrived = std::move(arrived); }

asio::awaitable<void> WebSocketTransport::close() {
  co_await detail::on_strand(state_->strand, send_close(state_));
}

SocketAddr WebSocketTransport::peer_addr() const { return state_->peer; }

asio::awaitable<std::unique_ptr<WebSocketTransport>> connect_wss(SocketAddr relay, std::string host,
                                                                 SharedTlsConfig tls,
                                                                 std::optional<std::string> front_sni) {
  detail::Strand strand = detail::strand_for(co_await asio::this_coro::executor);
  auto state = co_await detail::on_strand(
      strand, open(relay, std::move(host), std::move(tls), std::move(front_sni), strand));
  asio::co_spawn(strand, read_messages(state), asio::detached);
  co_return std::make_unique<WebSocketTransport>(std::move(state));
}

}  // namespace kelvo::transport
