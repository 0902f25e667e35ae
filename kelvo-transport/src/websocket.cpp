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
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "detail.hpp"
#include "kelvo/core/crypto.hpp"
#include "write_turns.hpp"

namespace kelvo::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::error_text;
using Kind = TransportError::Kind;

namespace {

// Messages waiting for a receive; the reader waits when it is full.
constexpr std::size_t INBOUND_CAPACITY = 256;
// How long a closing handshake that the relay starts may take before the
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
  // Binary frames are written by the transport itself, through the layer
  // under the WebSocket one; the WebSocket layer writes only its own frames.
  websocket::stream<detail::WriteTurns<asio::ssl::stream<asio::ip::tcp::socket>>> ws;
  auto& tls_stream() { return ws.next_layer().next_layer(); }
  auto& writes() { return ws.next_layer(); }
  SocketAddr peer;
  Inbound inbound;
  detail::TurnLock send_turn;
  bool reader_ended = false;  // on the strand
  bool close_sent = false;    // on the strand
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

  SSL* ssl = s->tls_stream().native_handle();
  if (!set_server_name(ssl, front_sni.value_or(host))) throw TransportError(Kind::Tls, "invalid dns name");
  co_await s->tls_stream().async_handshake(asio::ssl::stream_base::client,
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
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = CLOSE_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  co_return s;
}

// Two bytes, up to eight of length, four of mask key.
constexpr std::size_t MAX_CLIENT_FRAME_HEADER = 14;

constexpr std::uint8_t OPCODE_BINARY = 0x2;
constexpr std::uint8_t OPCODE_CLOSE = 0x8;

// Appends one frame of `opcode` holding `payload`, masked with a fresh key as
// a client's frames are.
void put_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::size_t n = payload.size();
  out.push_back(0x80 | opcode);  // the message's only frame
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0x80 | 126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  std::array<std::uint8_t, 4> key;
  core::fill_random(key);
  out.insert(out.end(), key.begin(), key.end());
  std::size_t at = out.size();
  out.resize(at + n);
  std::uint8_t* dst = out.data() + at;
  // Eight bytes at a time, the key repeated twice; then the rest.
  std::uint64_t key8;
  std::memcpy(&key8, key.data(), 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&key8) + 4, key.data(), 4);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= key8;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = payload[i] ^ key[i & 3];
}

// Writes the messages as Binary frames, all in one write, and completes once
// they are written to the TLS stream.
template <class Messages>
asio::awaitable<void> write_messages(std::shared_ptr<State> s, const Messages& messages) {
  auto turn = co_await s->send_turn.acquire();
  if (!s->ws.is_open() || s->close_sent)
    throw TransportError(Kind::SendFailed, error_text(s->reader_ended ? s->end_reason : websocket::error::closed));
  std::size_t size = 0;
  for (const auto& message : messages) size += message.size() + MAX_CLIENT_FRAME_HEADER;
  std::vector<std::uint8_t> frames;
  frames.reserve(size);
  for (const auto& message : messages) put_frame(frames, OPCODE_BINARY, message);
  error_code ec;
  co_await s->writes().async_write_some(asio::buffer(frames), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::SendFailed, error_text(ec));
}

// A Close without status or reason, written like the Binary frames. The
// relay's Close is not waited for: the WebSocket layer's own close would
// hold the caller until it came or timed out.
asio::awaitable<void> send_close(std::shared_ptr<State> s) {
  auto turn = co_await s->send_turn.acquire();
  if (s->reader_ended) throw TransportError(Kind::ConnectionFailed, error_text(s->end_reason));
  if (s->close_sent || !s->ws.is_open())
    throw TransportError(Kind::ConnectionFailed, error_text(websocket::error::closed));
  s->close_sent = true;
  std::vector<std::uint8_t> frame;
  put_frame(frame, OPCODE_CLOSE, {});
  error_code ec;
  co_await s->writes().async_write_some(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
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
  std::array<std::span<const std::uint8_t>, 1> one{message};
  co_await detail::on_strand(state_->strand, write_messages(state_, one));
}

asio::awaitable<void> WebSocketTransport::send_all(std::span<const std::vector<std::uint8_t>> messages) {
  co_await detail::on_strand(state_->strand, write_messages(state_, messages));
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
