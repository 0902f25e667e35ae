/*
 * Runs a loopback TLS WebSocket relay for tests. accept_loop takes each connection and, unless the
 * options hold sockets silent, spawns serve, which does the TLS handshake, reads and records the
 * HTTP upgrade, then either answers wrongly through misbehave or accepts and reads messages. Every
 * frame the relay sends a peer goes through that peer's outbox, drained by write_outbox, which is
 * how send injects frames. The coroutines run on the server's io thread and reach its options,
 * record, peers and silent sockets through references in Shared.
 */
#include "kelvo/test_support/wss_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>

namespace kelvo::test_support {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Copied into every coroutine; the references stay valid only until the destructor stops the io
// thread.
struct Shared {
  const WssRelayOptions& options;
  Recorder<WssRelayRecord>& record;
  std::vector<std::shared_ptr<WssRelayServer::Peer>>& peers;
  std::vector<tcp::socket>& silent;
};

UpgradeRequest describe(const http::request<http::string_body>& req) {
  UpgradeRequest out{std::string(req.method_string()), std::string(req.target()), req.version(), {}};
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  return out;
}

// Answers the upgrade the wrong way; the client must refuse the connection.
asio::awaitable<void> misbehave(Stream& stream, const http::request<http::string_body>& req,
                                WssRelayOptions::Upgrade how) {
  // NotHttp sends plain text over TLS and then closes TLS, so the client never gets an HTTP status
  // line.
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
    // A fixed value, not computed from the request's Sec-WebSocket-Key.
    res.set(http::field::sec_websocket_accept, "bm90IHRoZSByaWdodCBrZXk=");
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple);
}

// The relay's messages to one connection go through its outbox, so that
// echoes, the greeting and what a test sends never write at the same time.
asio::awaitable<void> write_outbox(std::shared_ptr<WssRelayServer::Peer> peer);

}  // namespace

struct WssRelayServer::Peer {
  // The outbox holds up to 1024 messages on the WebSocket's executor; try_send into a full outbox
  // drops the message.
  Peer(tcp::socket socket, asio::ssl::context& ctx) : ws(std::move(socket), ctx), outbox(ws.get_executor(), 1024) {}
  websocket::stream<Stream> ws;
  asio::experimental::channel<void(boost::system::error_code, RelayMessage)> outbox;
};

namespace {

using Peer = WssRelayServer::Peer;

asio::awaitable<void> write_outbox(std::shared_ptr<Peer> peer) {
  auto& ws = peer->ws;
  for (;;) {
    auto [ec, m] = co_await peer->outbox.async_receive(tuple);
    if (ec) co_return;
    using K = RelayMessage::Kind;
    boost::system::error_code wec;
    if (m.kind == K::Ping) {
      std::tie(wec) = co_await ws.async_ping(websocket::ping_data(m.data), tuple);
    } else if (m.kind == K::Close) {
      co_await ws.async_close(websocket::close_code::normal, tuple);
      co_return;
    } else if (m.kind == K::Drop) {
      // Drop closes the TCP socket directly, with no TLS close_notify and no WebSocket Close.
      beast::get_lowest_layer(ws).close(wec);
      co_return;
    } else if (m.kind == K::CloseAndHold) {
      // Written past the WebSocket stream, which would wait for the answer
      // and then end the connection: FIN + Close, status 1000, unmasked.
      constexpr std::array<std::uint8_t, 4> close_frame{0x88, 0x02, 0x03, 0xe8};
      co_await asio::async_write(ws.next_layer(), asio::buffer(close_frame), tuple);
      co_return;
    } else {
      ws.text(m.kind == K::Text);
      std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(m.data), tuple);
    }
    if (wec) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& ctx, Shared shared) {
  auto peer = std::make_shared<Peer>(std::move(socket), ctx);
  auto& ws = peer->ws;
  auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // Read by hand rather than inside async_accept, so the request can be recorded and checked
  // before choosing an answer.
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, req, tuple);
  if (rec) co_return;
  shared.record.update([&](auto& r) { r.requests.push_back(describe(req)); });
  auto how = shared.options.upgrade;
  // Any other target gets a 404 whatever the options ask for.
  if (req.target() != "/kelvo-relay/") how = WssRelayOptions::Upgrade::NotFound;
  if (how != WssRelayOptions::Upgrade::Accept || !websocket::is_upgrade(req)) {
    // With Accept but a request that is not an upgrade, misbehave gets Accept and so sends the 101
    // with the wrong accept value.
    co_await misbehave(ws.next_layer(), req, how);
    co_return;
  }
  auto [aec] = co_await ws.async_accept(req, tuple);
  if (aec) co_return;
  shared.peers.push_back(peer);
  // peers and record.connections are appended with no co_await between, so index addresses this
  // connection in both.
  const std::size_t index = shared.peers.size() - 1;
  shared.record.update([](auto& r) { r.connections.emplace_back(); });
  // Queued before the writer starts, so the greeting precedes any echo; messages past the outbox's
  // capacity are dropped.
  for (const auto& m : shared.options.greeting) peer->outbox.try_send(boost::system::error_code{}, m);
  asio::co_spawn(ws.get_executor(), write_outbox(peer), asio::detached);
  // Nothing reads from a deaf peer, while the writer and the peer list keep its connection open.
  if (shared.options.deaf) co_return;  // the peer stays in the server's list
  // A client's Close counts when it arrives, however the closing handshake
  // then ends: a client may go without waiting for the answer.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      shared.record.update([&](auto& r) { r.pongs.emplace_back(payload); });
    if (kind == websocket::frame_type::close)
      shared.record.update([&](auto& r) {
        ++r.closes;
        r.connections[index].close_received = true;
        if (ws.reason().code != websocket::close_code::none) ++r.close_codes_sent;
      });
  });
  for (;;) {
    buffer.clear();
    auto [mec, size] = co_await ws.async_read(buffer, tuple);
    if (mec) break;
    // Text messages are discarded: neither recorded nor echoed.
    if (!ws.got_binary()) continue;
    std::string payload = beast::buffers_to_string(buffer.cdata());
    shared.record.update([&](auto& r) {
      ++r.binary_count;
      if (!shared.options.keep_payloads) return;
      r.binary.push_back(payload);
      r.connections[index].binary.push_back(payload);
    });
    if (!shared.options.echo) continue;
    // Waits while the outbox is full rather than dropping the echo.
    RelayMessage echo{RelayMessage::Kind::Binary, std::move(payload)};
    // While this waits, nothing more is read, so a stalled writer stalls the reader too.
    auto [sec] = co_await peer->outbox.async_send(boost::system::error_code{}, std::move(echo), tuple);
    if (sec) break;
  }
  // Recorded here rather than on the frame's destruction, which may come
  // from the server's own teardown after the record is gone.
  shared.record.update([&](auto& r) {
    ++r.sessions_ended;
    r.connections[index].ended = true;
  });
  // Ends write_outbox once its receive reports the closed channel.
  peer->outbox.close();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& ctx, Shared shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    shared.record.update([](auto& r) { ++r.accepted; });
    if (shared.options.silent) {
      // Held open with no TLS handshake, so the client connects but never hears back.
      shared.silent.push_back(std::move(socket));
      continue;
    }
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
  asio::co_spawn(thread_.io(), accept_loop(acceptor_, ctx_, Shared{options_, record_, peers_, silent_}),
                 asio::detached);
}

WssRelayServer::~WssRelayServer() { thread_.stop(); }

void WssRelayServer::send(std::size_t index, RelayMessage message) {
  // Posting keeps peers_ touched only on the io thread; an index past the list is ignored, and
  // try_send drops the message if the outbox is full or closed.
  asio::post(thread_.io(), [this, index, message = std::move(message)] {
    if (index < peers_.size()) peers_[index]->outbox.try_send(boost::system::error_code{}, message);
  });
}

}  // namespace kelvo::test_support
