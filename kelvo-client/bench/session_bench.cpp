// Per-packet cost of the session's uplink and downlink for 1400-byte packets.
#include <benchmark/benchmark.h>

#include "../tests/server_side.hpp"
#include "kelvo/test_support/session_copies.hpp"

namespace {

using namespace kelvo;

constexpr std::size_t PACKET = 1400;

struct Fixture {
  client::testing_peer::ServerSide peer;
  client::Session session{peer.server.public_key};

  Fixture() {
    // Ids 1 and 2 get their parameters before learn(), so the server side knows both paths.
    for (std::uint8_t id : {1, 2}) client::new_path_params(session, id);
    peer.learn(session);
  }
};

void BM_session_send(benchmark::State& state) {
  Fixture f;
  const core::Bytes payload(PACKET, 0x42);
  for (auto _ : state) {
    auto sent = client::session_send(f.session, 0, payload);
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET));
}
BENCHMARK(BM_session_send);

void BM_session_receive(benchmark::State& state) {
  Fixture f;
  // 1404 bytes: four zero bytes ahead of the 1400-byte packet.
  core::Bytes plain(4 + PACKET, 0x42);
  plain[0] = plain[1] = plain[2] = plain[3] = 0;
  // Bodies are made by the server side ahead of time, in batches outside the timing.
  std::vector<std::pair<std::uint8_t, core::Bytes>> batch;
  std::size_t next = 0;
  // Increases across batches, so each received body gets a new sequence number.
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // When the batch is used up, 4096 new bodies are built with timing paused, alternating paths 1
    // and 2 (i = 0 gives path 1, i = 1 gives path 2).
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 4096; ++i) {
        const std::uint8_t path = static_cast<std::uint8_t>(1 + i % 2);
        batch.emplace_back(path, f.peer.body(path, plain));
      }
      next = 0;
      state.ResumeTiming();
    }
    auto& [path, body] = batch[next++];
    auto got = client::session_receive(f.session, path, seq++, body);
    // The run is marked failed unless exactly one packet comes out per body.
    if (got.size() != 1) state.SkipWithError("packet not delivered");
    benchmark::DoNotOptimize(got);
  }
  // Only the 1400 packet bytes are counted, not the four-byte prefix or the body's overhead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET));
}
BENCHMARK(BM_session_receive);

}  // namespace
