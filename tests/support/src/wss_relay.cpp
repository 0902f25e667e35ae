#include "kelvo/test_support/wss_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kelvo::test_support {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Shared {
  const WssRelayOptions& options;
  Recorder<WssRelayRecord>& record;
};

UpgradeRequest describe(const http::request<http::string_body>& req) {
  UpgradeRequest out{std::string(req.method_string()), std::string(req.target()), req.version(), {}};
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  return out;
}

// Answers the upgrade the wrong way; the client must refuse the connection.
asio::awaitable<void> misbehave(Stream& stream, const http::request<http::string_body>& req,
                                WssRelayOptions::Upgrade how) {
  if (how == WssRelayOptions::Upgrade::NotHttp) {
    co_await asio::async_write(stream, asio::buffer(std::string_view("hello there\r\n")), tuple);
    co_await stream.async_shutdown(tuple);
    co_return;
  }
  http::response<http::string_body> res;
  res.version(11);
  if (how == WssRelayOptions::Upgrade::NotFound) {
    res.result(http::status::not_found);
  } else {
    res.result(http::status::switching_protocols);
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::sec_websocket_accept, "bm90IHRoZSByaWdodCBrZXk=");
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple);
}

asio::awaitable<void> send_script(websocket::stream<Stream>& ws, const std::vector<RelayMessage>& script) {
  for (const auto& m : script) {
    using K = RelayMessage::Kind;
    if (m.kind == K::Ping) {
      co_await ws.async_ping(websocket::ping_data(m.data), tuple);
    } else if (m.kind == K::Close) {
      co_await ws.async_close(websocket::close_code::normal, tuple);
      co_return;
    } else {
      ws.text(m.kind == K::Text);
      co_await ws.async_write(asio::buffer(m.data), tuple);
    }
  }
}

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& ctx, Shared shared) {
  websocket::stream<Stream> ws(std::move(socket), ctx);
  auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, req, tuple);
  if (rec) co_return;
  shared.record.update([&](auto& r) { r.requests.push_back(describe(req)); });
  auto how = shared.options.upgrade;
  if (req.target() != "/kelvo-relay/") how = WssRelayOptions::Upgrade::NotFound;
  if (how != WssRelayOptions::Upgrade::Accept || !websocket::is_upgrade(req)) {
    co_await misbehave(ws.next_layer(), req, how);
    co_return;
  }
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      shared.record.update([&](auto& r) { r.pongs.emplace_back(payload); });
  });
  auto [aec] = co_await ws.async_accept(req, tuple);
  if (aec) co_return;
  struct Ended {
    Recorder<WssRelayRecord>& record;
    ~Ended() {
      record.update([](auto& r) { ++r.sessions_ended; });
    }
  } ended{shared.record};
  co_await send_script(ws, shared.options.greeting);
  for (;;) {
    buffer.clear();
    auto [mec, size] = co_await ws.async_read(buffer, tuple);
    if (mec == websocket::error::closed) {
      shared.record.update([&](auto& r) {
        ++r.closes;
        if (ws.reason().code != websocket::close_code::none) ++r.close_codes_sent;
      });
    }
    if (mec) co_return;
    if (!ws.got_binary()) continue;
    shared.record.update([&](auto& r) {
      ++r.binary_count;
      if (shared.options.keep_payloads) r.binary.push_back(beast::buffers_to_string(buffer.cdata()));
    });
    if (!shared.options.echo) continue;
    ws.binary(true);
    auto [wec, w] = co_await ws.async_write(buffer.cdata(), tuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& ctx, Shared shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), ctx, shared), asio::detached);
  }
}

}  // namespace

WssRelayServer::WssRelayServer(TestCert cert, WssRelayOptions options, bool v6)
    : cert_(std::move(cert)),
      options_(std::move(options)),
      ctx_(recording_context(cert_, record_)),
      acceptor_(listen_loopback(thread_.io(), v6)),
      port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(thread_.io(), accept_loop(acceptor_, ctx_, Shared{options_, record_}), asio::detached);
}

WssRelayServer::~WssRelayServer() { thread_.stop(); }

}  // namespace kelvo::test_support
