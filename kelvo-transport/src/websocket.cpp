#include "kelvo/transport/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "detail.hpp"
#include "kelvo/common/async_lock.hpp"
#include "kelvo/common/channel.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/core/data_plane_sizes.hpp"
#include "ws_frames.hpp"
#include "ws_read_loop.hpp"
#include "ws_upgrade.hpp"

namespace kelvo::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::error_text;
using Kind = TransportError::Kind;

namespace {

// Messages waiting for a receive; the reader waits when it is full.
constexpr std::size_t INBOUND_CAPACITY = core::WS_INBOUND_CAPACITY;
// The bytes those messages may hold together; the reader waits, reading
// nothing more, until a receive makes room. A path's frames (a packet each,
// under 2 KiB) fill the count at about half a MiB, far below this; a relay
// sending large messages faster than they are taken meets it instead, which
// keeps a connection's queue at 16 MiB rather than 256 of the largest
// message (4 GiB). The largest message fits alone.
constexpr std::size_t INBOUND_BYTE_BUDGET = 16 * 1024 * 1024;
static_assert(INBOUND_BYTE_BUDGET >= detail::MAX_MESSAGE);
// How long the relay may take to answer our Close once nobody waits for it.
constexpr std::chrono::seconds CLOSE_TIMEOUT{5};

// How the relay's messages ended: the reader's last error.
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

}  // namespace

struct WebSocketTransport::State {
  State(const asio::any_io_executor& loop, SharedTlsConfig config)
      : ex(loop), tls(std::move(config)), stream(ex, tls->context()), byte_room(ex), send_turn(ex), linger(ex) {
    auto [tx, rx] = make_channel<core::PacketBuffer>(ex, INBOUND_CAPACITY);
    to_inbound = std::move(tx);
    inbound.emplace(std::move(rx));
  }

  asio::any_io_executor ex;  // the loop of the connection's every operation
  SharedTlsConfig tls;       // its verifier is consulted during the handshake
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  SocketAddr peer;
  // What the relay sent that the reader has not taken yet: after the
  // upgrade, the frames that came with its answer.
  beast::flat_buffer received;
  // The relay's Binary payloads, each in a buffer of `pool`; the reader's
  // sender goes when its messages end.
  core::PacketPool pool;
  Sender<core::PacketBuffer> to_inbound;
  std::optional<Receiver<core::PacketBuffer>> inbound;
  std::size_t queued_bytes = 0;  // of the messages queued or being queued
  Bell byte_room;                // rung when a receive takes a message
  AsyncLock send_turn;  // one write at a time on the TLS stream, each whole
  // The frames of one batch, gathered for one write; kept, so a path in
  // steady use allocates nothing for it. (A buffer sequence would cost one
  // TLS write, and one socket write, per frame.)
  std::vector<std::uint8_t> batch;
  bool close_sent = false;
  bool reader_ended = false;
  error_code end_reason;
  std::function<void()> arrived;
  // After our Close, how long the relay's answer may take once the
  // transport has gone; the closing handshake ends on its own meanwhile.
  asio::steady_timer linger;

  // Called when the transport goes: a closing handshake under way may end,
  // bounded; anything else ends now.
  static void release(const std::shared_ptr<State>& s) {
    if (!s->close_sent || s->reader_ended) return s->stop();
    s->linger.expires_after(CLOSE_TIMEOUT);
    s->linger.async_wait([s](error_code) { s->stop(); });
  }
  void stop() {
    error_code ignored;
    stream.next_layer().close(ignored);
    inbound.reset();  // a reader waiting for room gives up
    byte_room.ring();
  }
};

namespace {

using State = WebSocketTransport::State;
using detail::WsOpcode;

// The RFC 6455 client handshake, with the headers in the relay's expected
// order. Frames the relay sends at once stay in `received`.
asio::awaitable<void> upgrade(State& s, const std::string& host) {
  namespace http = beast::http;
  std::array<std::uint8_t, 16> nonce;
  core::fill_random(nonce);
  const std::string key = detail::upgrade_key(nonce);
  http::request<http::empty_body> req{http::verb::get, RELAY_PATH, 11};
  req.insert(http::field::host, host);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::sec_websocket_key, key);
  error_code ec;
  co_await http::async_write(s.stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::WebSocket, error_text(ec));
  ec = co_await detail::read_upgrade_answer(s.stream, s.received, key);
  if (ec) throw TransportError(Kind::WebSocket, error_text(ec));
}

asio::awaitable<std::shared_ptr<State>> open(SocketAddr relay, std::string host, SharedTlsConfig tls,
                                             std::optional<std::string> front_sni) {
  auto s = std::make_shared<State>(co_await asio::this_coro::executor, std::move(tls));
  auto& tcp = s->stream.next_layer();
  error_code ec;
  co_await tcp.async_connect(asio::ip::tcp::endpoint(relay.ip, relay.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
  tcp.set_option(asio::ip::tcp::no_delay(true), ec);  // small frames go out at once; best effort
  auto peer = tcp.remote_endpoint(ec);
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
  s->peer = SocketAddr{peer.address(), peer.port()};

  SSL* ssl = s->stream.native_handle();
  // The record buffers stay for the connection's life: released after every
  // read and write, they would be allocated again for the next.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (!set_server_name(ssl, front_sni.value_or(host))) throw TransportError(Kind::Tls, "invalid dns name");
  co_await s->stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::Tls, handshake_error_text(ssl, ec));

  std::string header_host = uri_host(host);
  std::string uri = fmt::format("wss://{}:{}{}", header_host, relay.port, RELAY_PATH);
  bool bracketed = header_host.size() > host.size();
  if (host.empty() || (!bracketed && !std::all_of(host.begin(), host.end(), is_uri_host_char)))
    throw TransportError(Kind::WebSocket, fmt::format("build ws request: invalid URI `{}`", uri));
  co_await upgrade(*s, header_host);
  co_return s;
}

asio::awaitable<error_code> write_now(State& s, const std::vector<std::uint8_t>& frames) {
  error_code ec;
  co_await asio::async_write(s.stream, asio::buffer(frames), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Writes whole frames in the connection's write turn.
asio::awaitable<error_code> write_in_turn(State& s, const std::vector<std::uint8_t>& frames) {
  auto turn = co_await s.send_turn.acquire();
  co_return co_await write_now(s, frames);
}

// Answers a Ping, or the relay's Close, with one control frame.
asio::awaitable<void> answer(State& s, WsOpcode opcode, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  detail::put_frame(frame, opcode, payload);
  (void)co_await write_in_turn(s, frame);  // a failed write ends the reads too
}

// The end of the TLS stream once the closing handshake is over, in the
// write turn since it writes too.
asio::awaitable<void> shut_down(State& s) {
  auto turn = co_await s.send_turn.acquire();
  error_code ec = co_await detail::send_close_notify(s.stream);
  s.stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

// Waits until the queue has room for `n` more bytes; false when the
// transport is gone.
asio::awaitable<bool> room_for(State& s, std::size_t n) {
  while (s.inbound && s.queued_bytes + n > INBOUND_BYTE_BUDGET) co_await s.byte_room.wait();
  co_return s.inbound.has_value();
}

// Queues what the reader got, waiting for room; false when the transport is gone.
asio::awaitable<bool> queue(const std::shared_ptr<State>& s, core::PacketBuffer message) {
  s->queued_bytes += message.size();
  bool queued = co_await s->to_inbound.send(std::move(message));
  if (!queued) co_return false;
  if (s->arrived) s->arrived();
  co_return true;
}

// How much a read may take at once: every frame that has come in, in one go.
constexpr std::size_t READ_CHUNK = core::WS_READ_CHUNK;

// The reader's loop on the connection: reads from the TLS stream, queues
// Binary payloads once the queue has room for them, writes the answers.
struct ReaderSide {
  std::shared_ptr<State> s;

  asio::awaitable<error_code> read_some(beast::flat_buffer& received) {
    error_code ec;
    std::size_t n = co_await s->stream.async_read_some(received.prepare(READ_CHUNK),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    received.commit(n);
    co_return ec;
  }
  asio::awaitable<bool> deliver(std::span<const std::uint8_t> payload) {
    if (!co_await room_for(*s, payload.size())) co_return false;
    // The payload's only copy, into the buffer the session then works in.
    core::PacketBuffer message = s->pool.copy_any_size(payload);
    bool queued = co_await queue(s, std::move(message));
    co_return queued;
  }
  asio::awaitable<void> answer(WsOpcode opcode, std::vector<std::uint8_t> payload) {
    co_await transport::answer(*s, opcode, std::move(payload));
  }
};

// The connection's only reader. At the relay's Close, the end of the stream
// or an error it lets go of the queue, which then reads as closed once
// emptied; after a Close, the TLS stream is shut down then.
asio::awaitable<void> read_frames(std::shared_ptr<State> s) {
  ReaderSide side{s};
  std::optional<detail::ReadEnd> end = co_await detail::read_frames(side, s->received);
  if (!end) co_return;  // the transport is gone
  const bool relay_closed = end->close_status.has_value();
  if (relay_closed) {
    // The relay's status code goes back with our Close, unless ours went first.
    if (!s->close_sent) co_await answer(*s, WsOpcode::Close, std::move(*end->close_status));
    s->close_sent = true;
  }
  s->reader_ended = true;
  s->end_reason = end->reason;
  s->to_inbound = {};
  s->linger.cancel();
  if (s->arrived) s->arrived();
  if (relay_closed) co_await shut_down(*s);
}

void check_open_for_send(const State& s) {
  if (s.close_sent || s.reader_ended)
    throw TransportError(Kind::SendFailed, error_text(s.reader_ended ? s.end_reason : websocket::error::closed));
}

// Writes the messages, each framed and masked in place in its own buffer,
// as Binary frames in one write, and completes once they are written to the
// TLS stream.
asio::awaitable<void> write_messages(std::shared_ptr<State> s, std::span<core::PacketBuffer> messages) {
  check_open_for_send(*s);
  for (auto& message : messages) {
    if (!detail::put_frame_in_place(message, WsOpcode::Binary))
      throw TransportError(Kind::SendFailed, "no room for the frame header");
  }
  auto turn = co_await s->send_turn.acquire();
  s->batch.clear();
  for (const auto& message : messages) s->batch.insert(s->batch.end(), message.data().begin(), message.data().end());
  error_code ec = co_await write_now(*s, s->batch);
  if (ec) throw TransportError(Kind::SendFailed, error_text(ec));
}

// A Close without status; the relay's answer is not waited for.
asio::awaitable<void> send_close(std::shared_ptr<State> s) {
  if (s->reader_ended) throw TransportError(Kind::ConnectionFailed, error_text(s->end_reason));
  if (s->close_sent) throw TransportError(Kind::ConnectionFailed, error_text(websocket::error::closed));
  s->close_sent = true;
  std::vector<std::uint8_t> frame;
  detail::put_frame(frame, WsOpcode::Close, {});
  error_code ec = co_await write_in_turn(*s, frame);
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
}

// A receive has taken `message` from the queue.
void taken(State& s, const core::PacketBuffer& message) {
  s.queued_bytes -= message.size();
  s.byte_room.ring();
}

// What a receive gives once the queue is closed and empty.
std::optional<core::PacketBuffer> ended(const State& s) {
  if (is_end_of_stream(s.end_reason)) return std::nullopt;
  throw TransportError(Kind::ReceiveFailed, error_text(s.end_reason));
}

}  // namespace

WebSocketTransport::WebSocketTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketTransport::~WebSocketTransport() {
  asio::dispatch(state_->ex, [s = state_] { State::release(s); });
}

asio::awaitable<void> WebSocketTransport::send(std::span<const std::uint8_t> message) {
  check_open_for_send(*state_);
  std::vector<std::uint8_t> frame;
  detail::put_frame(frame, WsOpcode::Binary, message);
  error_code ec = co_await write_in_turn(*state_, frame);
  if (ec) throw TransportError(Kind::SendFailed, error_text(ec));
}

asio::awaitable<void> WebSocketTransport::send_all(std::span<core::PacketBuffer> messages) {
  co_await write_messages(state_, messages);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> WebSocketTransport::recv() {
  auto s = state_;
  auto message = co_await s->inbound->receive();
  if (!message) message = ended(*s);
  if (!message) co_return std::nullopt;
  taken(*s, *message);
  co_return std::vector<std::uint8_t>(message->data().begin(), message->data().end());
}

WebSocketTransport::Poll WebSocketTransport::try_recv(std::optional<core::PacketBuffer>& out) {
  auto& s = *state_;
  const Poll poll = s.inbound->try_receive(out);
  if (poll == Poll::Value) taken(s, *out);
  if (poll == Poll::Closed) out.reset();
  return poll;
}

void WebSocketTransport::on_arrival(std::function<void()> arrived) { state_->arrived = std::move(arrived); }

asio::awaitable<void> WebSocketTransport::close() { co_await send_close(state_); }

SocketAddr WebSocketTransport::peer_addr() const { return state_->peer; }

std::size_t WebSocketTransport::queued_bytes() const { return state_->queued_bytes; }

asio::awaitable<std::unique_ptr<WebSocketTransport>> connect_wss(SocketAddr relay, std::string host,
                                                                 SharedTlsConfig tls,
                                                                 std::optional<std::string> front_sni) {
  auto state = co_await open(relay, std::move(host), std::move(tls), std::move(front_sni));
  asio::co_spawn(state->ex, read_frames(state), asio::detached);
  co_return std::make_unique<WebSocketTransport>(std::move(state));
}

}  // namespace kelvo::transport
