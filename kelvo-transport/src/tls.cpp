/*
 * A TLS-over-TCP client transport built on Asio's OpenSSL stream. open connects, sets the server
 * name and runs the handshake, producing a shared State; send, recv and close then work on that
 * stream. Certificate checking comes from the shared TLS config's context and its verifier.
 * Destroying the transport closes the socket on the connection's loop.
 */
#include "kelvo/transport/tls.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "detail.hpp"

namespace kelvo::transport {

using detail::error_code;
using detail::error_text;
using Kind = TransportError::Kind;

namespace {
// Upper bound of one recv: each call returns at most 16384 bytes.
constexpr std::size_t READ_SIZE = 16 * 1024;
}

struct TlsTransport::State {
  // The stream uses the config's context, so `tls` must outlive it; it is declared first and held
  // here.
  State(const asio::any_io_executor& loop, SharedTlsConfig config)
      : ex(loop), tls(std::move(config)), stream(ex, tls->context()) {}

  asio::any_io_executor ex;  // the loop of the connection's every operation
  SharedTlsConfig tls;  // its verifier is consulted during the handshake
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  SocketAddr peer;

  // Closing the TCP socket ends pending reads and writes with an error.
  void stop() {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

namespace {

using State = TlsTransport::State;

asio::awaitable<std::shared_ptr<State>> open(SocketAddr relay, std::string server_name, SharedTlsConfig tls) {
  auto s = std::make_shared<State>(co_await asio::this_coro::executor, std::move(tls));
  auto& tcp = s->stream.next_layer();
  error_code ec;
  co_await tcp.async_connect(asio::ip::tcp::endpoint(relay.ip, relay.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
  // Its error is ignored; the handshake below resets `ec`.
  tcp.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort
  SSL* ssl = s->stream.native_handle();
  // An invalid name fails before any handshake bytes are sent.
  if (!set_server_name(ssl, server_name)) throw TransportError(Kind::Tls, "invalid dns name");
  co_await s->stream.async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  // handshake_error_text adds a pinned verifier's refusal reason when one was recorded.
  if (ec) throw TransportError(Kind::Tls, handshake_error_text(ssl, ec));
  auto peer = tcp.remote_endpoint(ec);
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
  s->peer = SocketAddr{peer.address(), peer.port()};
  co_return s;
}

asio::awaitable<void> write_all(std::shared_ptr<State> s, std::span<const std::uint8_t> message) {
  error_code ec;
  co_await asio::async_write(s->stream, asio::buffer(message.data(), message.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw TransportError(Kind::SendFailed, error_text(ec));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_some(std::shared_ptr<State> s) {
  std::vector<std::uint8_t> data(READ_SIZE);
  error_code ec;
  std::size_t n = co_await s->stream.async_read_some(asio::buffer(data),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  // Both a clean close and a close without notification count as end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::nullopt;
  if (ec) throw TransportError(Kind::ReceiveFailed, error_text(ec));
  // Trims the 16 KiB buffer down to the bytes actually read.
  data.resize(n);
  co_return data;
}

asio::awaitable<void> shut_down(std::shared_ptr<State> s) {
  error_code ec = co_await detail::send_close_notify(s->stream);
  // The TCP send side is shut only after our close notification was written.
  if (!ec) s->stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw TransportError(Kind::ConnectionFailed, error_text(ec));
}

}  // namespace

TlsTransport::TlsTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stop runs on the connection's loop, so this destructor may run from any thread.
TlsTransport::~TlsTransport() {
  detail::stop_on_loop(state_);
}

asio::awaitable<void> TlsTransport::send(std::span<const std::uint8_t> message) {
  co_await write_all(state_, message);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TlsTransport::recv() {
  co_return co_await read_some(state_);
}

asio::awaitable<void> TlsTransport::close() { co_await shut_down(state_); }

SocketAddr TlsTransport::peer_addr() const { return state_->peer; }

asio::awaitable<std::unique_ptr<TlsTransport>> connect_tls(SocketAddr relay, std::string server_name,
                                                           SharedTlsConfig tls) {
  auto state = co_await open(relay, std::move(server_name), std::move(tls));
  co_return std::make_unique<TlsTransport>(std::move(state));
}

}  // namespace kelvo::transport
