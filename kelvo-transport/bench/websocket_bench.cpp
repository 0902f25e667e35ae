// WebSocket echo through one transport on loopback: 100,000 frames of 1400
// bytes each way per iteration, the client on one worker thread. The client
// sends one frame per send, or batches of frames per send_all as a path
// does, and receives at the same time.
//
// The echo must never be what the figure measures: it runs on a thread of
// its own and, once the upgrade is answered, takes every whole frame out of
// each TLS read and sends all their echoes back in one write.
// Run on a quiet machine: the figure is the client's frames per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cstring>

#include "client_frames.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/test_support/loopback.hpp"
#include "kelvo/transport/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ts = kelvo::test_support;
namespace core = kelvo::core;
using kelvo::test_relay::ClientFrames;
using kelvo::test_relay::Opcode;
using kelvo::test_relay::put_server_frame;
using tcp = asio::ip::tcp;
using namespace kelvo::transport;

constexpr int FRAMES = 100000;
constexpr std::size_t FRAME_SIZE = 1400;
// A path writes the frames waiting behind one another, up to 64 KiB.
constexpr std::size_t BATCH_FRAMES = 64 * 1024 / FRAME_SIZE;

// One connection: TLS, the upgrade (whatever came in behind the request is
// kept for the frames), then the echo, until the client's Close or an error.
asio::awaitable<void> echo(tcp::socket socket, asio::ssl::context& tls) {
  beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls);
  auto& stream = ws.next_layer();
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  beast::flat_buffer early;
  beast::http::request<beast::http::empty_body> upgrade;
  co_await beast::http::async_read(stream, early, upgrade, asio::use_awaitable);
  co_await ws.async_accept(upgrade, asio::use_awaitable);

  ClientFrames frames;
  auto room = frames.room();
  const std::size_t n = std::min(early.size(), room.size());
  std::memcpy(room.data(), early.cdata().data(), n);
  frames.received(n);
  std::vector<std::uint8_t> out;
  for (;;) {
    out.clear();
    while (auto message = frames.next()) {
      if (message->opcode == Opcode::Close) co_return;
      if (message->opcode == Opcode::Binary) put_server_frame(out, Opcode::Binary, message->payload);
    }
    if (frames.broken()) co_return;
    if (!out.empty()) co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
    room = frames.room();
    const std::size_t got = co_await stream.async_read_some(asio::buffer(room.data(), room.size()), asio::use_awaitable);
    frames.received(got);
  }
}

class EchoRelay {
 public:
  explicit EchoRelay(const ts::TestCert& cert)
      : tls_(ts::server_context(cert, [](void*, ts::ClientHelloInfo) {}, nullptr)),
        acceptor_(ts::listen_loopback(thread_.io(), false)) {
    asio::co_spawn(thread_.io(), serve(), asio::detached);
  }
  ~EchoRelay() { thread_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(thread_.io(), echo(std::move(socket), tls_), asio::detached);
    }
  }

  ts::IoThread thread_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
};

// One frame per send.
asio::awaitable<void> send_each(WebSocketTransport& t) {
  std::vector<std::uint8_t> frame(FRAME_SIZE, 0xa5);
  for (int i = 0; i < FRAMES; ++i) co_await t.send(frame);
}

// Batches per send_all, each frame in a buffer of a pool of the client's
// loop, where the buffers go back once written.
asio::awaitable<void> send_batches(WebSocketTransport& t) {
  core::PacketPool pool;
  const std::vector<std::uint8_t> frame(FRAME_SIZE, 0xa5);
  std::vector<core::PacketBuffer> batch;
  for (int sent = 0; sent < FRAMES;) {
    for (; sent < FRAMES && batch.size() < BATCH_FRAMES; ++sent) batch.push_back(pool.copy_of(frame));
    co_await t.send_all(batch);
    batch.clear();
  }
}

asio::awaitable<void> receive_all(WebSocketTransport& t) {
  for (int i = 0; i < FRAMES; ++i) {
    auto frame = co_await t.recv();
    if (!frame || frame->size() != FRAME_SIZE) throw std::runtime_error("echo lost a frame");
  }
}

void run_echo(benchmark::State& state, asio::awaitable<void> (*send)(WebSocketTransport&)) {
  using namespace asio::experimental::awaitable_operators;
  auto cert = ts::make_cert();
  EchoRelay relay(cert);
  asio::thread_pool client(1);
  // Like a path's task: one loop, which connects and then uses its transport.
  asio::any_io_executor task = client.get_executor();
  kelvo::SocketAddr addr{asio::ip::make_address("127.0.0.1"), relay.port()};
  auto transport = asio::co_spawn(task, connect_wss(addr, "localhost", build_pinned_tls_config(cert.sha256), std::nullopt),
                                  asio::use_future)
                       .get();
  for (auto _ : state) {
    asio::co_spawn(task, send(*transport) && receive_all(*transport), asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["frames_each_way_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
  asio::co_spawn(task, transport->close(), asio::use_future).get();
  transport.reset();
  client.join();
}

void BM_WebSocketEcho(benchmark::State& state) { run_echo(state, send_each); }
BENCHMARK(BM_WebSocketEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WebSocketEchoBatched(benchmark::State& state) { run_echo(state, send_batches); }
BENCHMARK(BM_WebSocketEchoBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
