// WebSocket echo through one transport on loopback: 100,000 frames of 1400
// bytes each way per iteration, the client on one worker thread.
// Run on a quiet machine: the figure is the client's frames per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/test_support/wss_relay.hpp"
#include "kelvo/transport/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace ts = kelvo::test_support;
using namespace kelvo::transport;

constexpr int FRAMES = 100000;
constexpr std::size_t FRAME_SIZE = 1400;

asio::awaitable<void> send_all(Transport& t) {
  std::vector<std::uint8_t> frame(FRAME_SIZE, 0xa5);
  for (int i = 0; i < FRAMES; ++i) co_await t.send(frame);
}

asio::awaitable<void> receive_all(Transport& t) {
  for (int i = 0; i < FRAMES; ++i) {
    auto frame = co_await t.recv();
    if (!frame || frame->size() != FRAME_SIZE) throw std::runtime_error("echo lost a frame");
  }
}

void BM_WebSocketEcho(benchmark::State& state) {
  using namespace asio::experimental::awaitable_operators;
  auto cert = ts::make_cert();
  ts::WssRelayOptions options;
  options.keep_payloads = false;
  ts::WssRelayServer relay(cert, options);
  asio::thread_pool client(1);
  // Like a path's task: one loop, which connects and then uses its transport.
  asio::any_io_executor task = client.get_executor();
  kelvo::SocketAddr addr{asio::ip::make_address("127.0.0.1"), relay.port()};
  auto transport = asio::co_spawn(task, connect_wss(addr, "localhost", build_pinned_tls_config(cert.sha256), std::nullopt),
                                  asio::use_future)
                       .get();
  for (auto _ : state) {
    asio::co_spawn(task, send_all(*transport) && receive_all(*transport), asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["frames_each_way_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
  asio::co_spawn(task, transport->close(), asio::use_future).get();
  transport.reset();
  client.join();
}
BENCHMARK(BM_WebSocketEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
