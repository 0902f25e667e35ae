// Reading one management-endpoint response of 4 MiB, read 4096 bytes at a
// time: once as a long head, once as a body. The two should cost about the
// same; a head search that started over after every read made the head
// cost grow with the square of its size.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/backend/backend_client.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::backend::MAX_RESPONSE_BYTES;

kelvo::backend::MgmtResponse read_all(const std::string& response) {
  std::size_t at = 0;
  kelvo::backend::ReadSome read_some = [&](std::vector<std::uint8_t>& buf,
                                          std::size_t max) -> asio::awaitable<std::size_t> {
    std::size_t n = std::min(max, response.size() - at);
    buf.insert(buf.end(), response.begin() + static_cast<std::ptrdiff_t>(at),
               response.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    co_return n;
  };
  asio::io_context io;
  auto result = asio::co_spawn(io, kelvo::backend::read_mgmt_response(read_some), asio::use_future);
  io.run();
  return result.get();
}

void BM_LargeHead(benchmark::State& state) {
  const std::string response = "HTTP/1.1 200 OK\r\nX: " + std::string(MAX_RESPONSE_BYTES - 64, 'x') + "\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(read_all(response));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_LargeHead)->Unit(benchmark::kMillisecond);

void BM_LargeBody(benchmark::State& state) {
  const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + std::string(MAX_RESPONSE_BYTES - 64, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(read_all(response));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_LargeBody)->Unit(benchmark::kMillisecond);

}  // namespace
