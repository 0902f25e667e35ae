// One HTTP/1.1 exchange with a relay's management endpoint over pinned TLS.
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/transport/tls_config.hpp"

namespace kelvo::backend {

namespace {

using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// A read error of the stream as it stands.
Error stream_error(const boost::system::error_code& ec) { return Error::from_system(ec); }

// Appends up to `max` bytes from one read; 0 at the end of the stream. The
// peer's close notification is the end; a connection cut without one is an
// error.
asio::awaitable<std::size_t> read_some(TlsStream& stream, std::vector<std::uint8_t>& buf,
                                       std::size_t max) {
  std::size_t old = buf.size();
  buf.resize(old + max);
  boost::system::error_code ec;
  std::size_t n = co_await stream.async_read_some(asio::buffer(buf.data() + old, max),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  buf.resize(old + n);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw stream_error(ec);
  co_return n;
}

// A write error of the stream as it stands.
asio::awaitable<void> write_all(TlsStream& stream, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw stream_error(ec);
}

// TCP, then TLS with the pin deciding alone.
asio::awaitable<void> open(TlsStream& stream, const MgmtEndpoint& endpoint, const std::string& host_text,
                           const std::string& addr_text) {
  boost::system::error_code ec;
  co_await stream.next_layer().async_connect(tcp::endpoint(endpoint.ip, endpoint.port),
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw stream_error(ec).context(fmt::format("TCP connect {}", addr_text));

  // TLS, the pin deciding alone.
  if (!transport::set_server_name(stream.native_handle(), host_text)) {
    throw Error("ServerName: invalid dns name");
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    throw Error(transport::handshake_error_text(stream.native_handle(), ec))
        .context(fmt::format("TLS handshake to {}", addr_text));
  }
}

transport::SharedTlsConfig pinned_config(std::string_view cert_hash) {
  transport::CertHash pin;
  try {
    pin = transport::parse_cert_hash(cert_hash);
  } catch (const Error& e) {
    throw Error(fmt::format("invalid mgmt cert_hash: {}", e.message()));
  }
  return transport::build_pinned_tls_config(pin);
}

}  // namespace

asio::awaitable<MgmtResponse> mgmt_request(const MgmtEndpoint& endpoint, std::string_view method,
                                           std::string_view path,
                                           std::optional<std::string_view> content_type,
                                           std::optional<std::span<const std::uint8_t>> body) {
  // The pin, before anything is opened.
  transport::SharedTlsConfig tls = pinned_config(endpoint.cert_hash);

  // The TLS name: the endpoint's sni when it has one, else its address.
  std::string host_text = endpoint.sni ? *endpoint.sni : endpoint.ip.to_string();
  std::string addr_text = format_socket_addr(endpoint.ip, endpoint.port);

  auto ex = co_await asio::this_coro::executor;
  TlsStream stream(ex, tls->context());
  co_await open(stream, endpoint, host_text, addr_text);

  // The request: the Host header carries the address and port.
  auto head = build_request_head(method, path, addr_text, content_type,
                                 body ? std::optional<std::size_t>(body->size()) : std::nullopt);
  co_await write_all(stream, head);
  if (body) co_await write_all(stream, *body);
  co_return co_await read_mgmt_response(
      [&stream](std::vector<std::uint8_t>& buf, std::size_t max) { return read_some(stream, buf, max); });
}

}  // namespace kelvo::backend
