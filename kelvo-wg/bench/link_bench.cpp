// Packets between the run's two loops through a packet link, as the wg run
// carries them: on the near loop a producer fills each 1420-byte packet into
// a pooled buffer (as a TUN read does) and sends it into a channel, which
// carry_out hands into the link; on the far loop carry_in puts them into a
// channel whose consumer writes over every byte (as a seal in place does)
// and releases the buffer. Each loop has a thread of its own.
// `cpu_ns_per_packet` is the CPU time of both threads per packet,
// `sleeps_per_packet` how often a thread went to sleep (voluntary context
// switches), and `allocs_per_packet` the heap allocations per packet once
// the pool has warmed up.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <span>
#include <thread>

#include "allocation_count.hpp"
#include "kelvo/common/channel.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/wg/packet_link.hpp"

namespace {

using namespace kelvo;
namespace asio = boost::asio;

constexpr std::size_t PACKET_LEN = 1420;
constexpr std::uint64_t PACKETS = 200000;  // per iteration
constexpr std::uint64_t WARM_UP = 50000;   // packets before the allocations are counted
constexpr std::size_t CHANNEL = 512;
constexpr std::size_t LINK = 512;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
long sleeps() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_nvcsw;
}

// Allocations counted from the producer's packet WARM_UP to the consumer's last.
struct Counts {
  std::uint64_t at_warm = 0;
  std::uint64_t at_end = 0;
};

asio::awaitable<void> produce(Sender<core::PacketBuffer> out, const std::uint8_t* source, Counts& counts) {
  core::PacketPool pool;
  for (std::uint64_t i = 0; i < PACKETS; ++i) {
    if (i == WARM_UP) counts.at_warm = bench::allocations();
    core::PacketBuffer packet = pool.acquire();
    std::memcpy(packet.read_space().data(), source, PACKET_LEN);
    packet.commit(PACKET_LEN);
    if (!co_await out.send(std::move(packet))) co_return;
  }
}

asio::awaitable<void> consume(Receiver<core::PacketBuffer> in, Counts& counts, std::uint64_t& sum) {
  std::uint64_t taken = 0;
  while (std::optional<core::PacketBuffer> packet = co_await in.receive()) {
    // Every byte written over, a word at a time.
    std::span<std::uint8_t> bytes = packet->data();
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      word ^= 0x5a5a5a5a5a5a5a5aULL;
      std::memcpy(bytes.data() + at, &word, 8);
    }
    sum += packet->data()[taken % PACKET_LEN];
    if (++taken == PACKETS) counts.at_end = bench::allocations();
  }
}

void BM_LinkCrossing(benchmark::State& state) {
  std::vector<std::uint8_t> source(PACKET_LEN, 0x45);
  double cpu = 0;
  long slept = 0;
  std::uint64_t allocs = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    asio::io_context near_loop(1);
    asio::io_context far_loop(1);
    asio::any_io_executor near = near_loop.get_executor();
    asio::any_io_executor far = far_loop.get_executor();
    Counts counts;
    {
      auto into = make_channel<core::PacketBuffer>(near, CHANNEL);
      auto outof = make_channel<core::PacketBuffer>(far, CHANNEL);
      auto link = wg::make_packet_link(near, far, LINK);
      asio::co_spawn(near, wg::carry_out(std::move(into.second), link), asio::detached);
      asio::co_spawn(far, wg::carry_in(std::move(link), std::move(outof.first)), asio::detached);
      asio::co_spawn(near, produce(std::move(into.first), source.data(), counts), asio::detached);
      asio::co_spawn(far, consume(std::move(outof.second), counts, sum), asio::detached);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    const long slept0 = sleeps();
    std::thread far_thread([&far_loop] { far_loop.run(); });
    near_loop.run();
    far_thread.join();
    cpu += cpu_seconds() - cpu0;
    slept += sleeps() - slept0;
    allocs += counts.at_end - counts.at_warm;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(sum);
  const double packets = static_cast<double>(state.iterations()) * static_cast<double>(PACKETS);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["cpu_ns_per_packet"] = cpu * 1e9 / packets;
  state.counters["sleeps_per_packet"] = static_cast<double>(slept) / packets;
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * static_cast<double>(PACKETS - WARM_UP));
}
BENCHMARK(BM_LinkCrossing)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
