// A management endpoint's whole response as a hostile relay might send it,
// through the read loop: the head search across reads, the caps, the status,
// the Content-Length and the split of the body. The first byte sets how many
// bytes each read hands over (1 to 256), so the fuzzer also moves the read
// boundaries. A read either fails with an error or gives a body within the cap.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kelvo/backend/backend_client.hpp"

namespace {

namespace asio = boost::asio;

struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  std::size_t per_read;
};

asio::awaitable<std::size_t> scripted_read(Script& s, std::vector<std::uint8_t>& buf, std::size_t max) {
  std::size_t n = std::min({max, s.per_read, s.size - s.at});
  buf.insert(buf.end(), s.data + s.at, s.data + s.at + n);
  s.at += n;
  co_return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Script script{data, size, 1, std::size_t{data[0]} + 1};
  kelvo::backend::ReadSome read_some = [&script](std::vector<std::uint8_t>& buf, std::size_t max) {
    return scripted_read(script, buf, max);
  };
  asio::io_context io;
  auto response = asio::co_spawn(io, kelvo::backend::read_mgmt_response(read_some), asio::use_future);
  io.run();
  try {
    if (response.get().body.size() > kelvo::backend::MAX_RESPONSE_BYTES) std::abort();
  } catch (const kelvo::Error&) {
  }
  return 0;
}
