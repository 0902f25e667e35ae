/*
 * Runs loopback test servers on a background io thread. TlsServer completes a TLS handshake per
 * connection and echoes each read back, while PlainTcpServer answers every connection with a fixed
 * HTTP 400 without reading. Each constructor spawns one detached accept coroutine holding
 * references to members, and each destructor stops the thread before those members go.
 */
#include "kelvo/test_support/tls_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kelvo::test_support {

namespace {

using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& ctx, Recorder<TlsServerRecord>& record) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  // A failed handshake ends the connection before anything is counted, so handshakes counts only
  // completed ones.
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (ec) co_return;
  record.update([](auto& r) { ++r.handshakes; });
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple);
    // Eof from the TLS stream means the client sent close_notify; an abrupt TCP close reports
    // another error and is not counted.
    if (rec == asio::error::eof) record.update([](auto& r) { ++r.close_notifies; });
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), tuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> accept_tls(tcp::acceptor& acceptor, asio::ssl::context& ctx, Recorder<TlsServerRecord>& record) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    // Each connection runs in its own coroutine, so a slow client never delays the next accept.
    asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), ctx, record), asio::detached);
  }
}

asio::awaitable<void> answer_plain(tcp::acceptor& acceptor) {
  static const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    // The request is never read; the reply goes out on accept and the socket closes when it leaves
    // scope.
    co_await asio::async_write(socket, asio::buffer(reply), tuple);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace

TlsServer::TlsServer(TestCert cert, bool v6)
    : cert_(std::move(cert)),
      ctx_(recording_context(cert_, record_)),
      acceptor_(listen_loopback(thread_.io(), v6)),
      port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(thread_.io(), accept_tls(acceptor_, ctx_, record_), asio::detached);
}

TlsServer::~TlsServer() { thread_.stop(); }

PlainTcpServer::PlainTcpServer() : acceptor_(listen_loopback(thread_.io(), false)), port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(thread_.io(), answer_plain(acceptor_), asio::detached);
}

PlainTcpServer::~PlainTcpServer() { thread_.stop(); }

}  // namespace kelvo::test_support
