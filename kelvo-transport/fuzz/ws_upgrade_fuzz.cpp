// Whatever a relay answers to the upgrade, cut into reads of one size (the
// first byte gives it, 1 to 256), read as connect_wss reads it: the answer
// is refused with an error, or accepted only as a switching-protocols answer
// carrying the accept key of the request's key, the same however it was cut;
// what follows an accepted answer stays for the frame reader, and nothing is
// read that was not sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "ws_upgrade.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The sample key of RFC 6455; its accept key is s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
const std::string KEY = "dGhlIHNhbXBsZSBub25jZQ==";

struct Outcome {
  boost::system::error_code ec;
  std::string left;  // what stays for the frame reader
};

Outcome read_answer(std::string_view sent, std::size_t per_read) {
  asio::io_context io;
  beast::test::stream relay(io, sent);
  relay.read_size(per_read);
  relay.close_remote();
  beast::flat_buffer received;
  auto answer = asio::co_spawn(io, kelvo::transport::detail::read_upgrade_answer(relay, received, KEY),
                               asio::use_future);
  io.run();
  Outcome out{answer.get(), beast::buffers_to_string(received.data())};
  if (out.left.size() > sent.size()) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome cut = read_answer(sent, std::size_t{data[0]} + 1);
  if (!cut.ec && sent.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string_view::npos) __builtin_trap();
  // What the answer is does not depend on how it was cut; how much was read
  // beyond it may, but only ever the bytes that followed it. Read whole, all
  // of them are left.
  const Outcome whole = read_answer(sent, std::max<std::size_t>(sent.size(), 1));
  if (cut.ec != whole.ec) __builtin_trap();
  if (!cut.ec && (!sent.ends_with(whole.left) || !whole.left.starts_with(cut.left))) __builtin_trap();
  return 0;
}
