// Reading a large configuration file: 1 MiB of relays.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kelvo/client/config.hpp"

namespace {

// Adds relays until the serialized text reaches `at_least`. Serializing is redone only when i % 64
// == 0 (i = 0, 64, 128, ...), so the text can exceed the target by up to 64 relays. The loop exits
// right after a serialization, so the text holds every relay added.
std::string large_config(std::size_t at_least) {
  using boost::asio::ip::make_address;
  using kelvo::client::EndpointTransport;
  kelvo::client::ClientConfigFile config;
  config.server_public_key = std::string(64, 'a');
  config.user_token = "token";
  config.desired_region = "eu-west";
  std::string text;
  for (int i = 0; text.size() < at_least; ++i) {
    kelvo::client::RelayEntry relay{fmt::format("relay-{}", i), "eu-west", {}, {}, "cdn.example.com"};
    // The second and third octets vary per relay and wrap after 65536 relays. For example, i = 300
    // gives 10.1.44.1.
    relay.endpoints.push_back({make_address(fmt::format("10.{}.{}.1", i / 256 % 256, i % 256)), 443,
                               EndpointTransport::Wss, "relay.example.com", "front.example.com",
                               std::string(64, 'f')});
    relay.endpoints.push_back({make_address("2001:db8::1"), 8443, EndpointTransport::Grpc, {}, {},
                               std::string(64, 'e')});
    relay.mgmt_endpoints.push_back({make_address("192.0.2.7"), 9443, "mgmt.example.com", std::string(64, 'd')});
    config.relays.push_back(std::move(relay));
    if (i % 64 == 0) text = kelvo::json::to_json(config);
  }
  return text;
}

void BM_ReadConfig1MiB(benchmark::State& state) {
  // 1 << 20 bytes (1 MiB) is a lower bound; the real size is reported in the "bytes" counter.
  const std::string text = large_config(1 << 20);
  for (auto _ : state) {
    auto config = kelvo::json::read<kelvo::client::ClientConfigFile>(text);
    benchmark::DoNotOptimize(config);
  }
  // Throughput is counted over the whole text, once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadConfig1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
