// Whatever a relay sends after the upgrade, cut into reads of any sizes (the
// first byte of each read gives how many of the following bytes it brings,
// 1 to 256), through the loop of the connection's reader: every payload it
// delivers is within the largest message, every answer is a Pong of a
// control frame's size, the loop ends, at the relay's Close with at most its
// two status bytes or with an error, and all of it comes out the same as
// when the same bytes arrive in one read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ws_read_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Bytes = std::vector<std::uint8_t>;
using kelvo::transport::detail::WsOpcode;

struct ScriptedRelay {
  std::vector<Bytes> reads;  // what each read brings, in order
  std::size_t next = 0;
  std::vector<Bytes> delivered;
  std::vector<Bytes> answered;

  asio::awaitable<boost::system::error_code> read_some(beast::flat_buffer& received) {
    if (next == reads.size()) co_return asio::error::eof;
    const Bytes& read = reads[next++];
    std::memcpy(received.prepare(read.size()).data(), read.data(), read.size());
    received.commit(read.size());
    co_return boost::system::error_code{};
  }
  asio::awaitable<bool> deliver(std::span<const std::uint8_t> payload) {
    if (payload.size() > kelvo::transport::detail::MAX_MESSAGE) __builtin_trap();
    delivered.emplace_back(payload.begin(), payload.end());
    co_return true;
  }
  asio::awaitable<void> answer(WsOpcode opcode, Bytes payload) {
    if (opcode != WsOpcode::Pong || payload.size() > 125) __builtin_trap();
    answered.push_back(std::move(payload));
    co_return;
  }
};

kelvo::transport::detail::ReadEnd run(ScriptedRelay& relay) {
  beast::flat_buffer received;
  asio::io_context io;
  auto end = asio::co_spawn(io, kelvo::transport::detail::read_frames(relay, received), asio::use_future);
  io.run();
  auto how = end.get();
  if (!how || !how->reason) __builtin_trap();
  if (how->close_status && how->close_status->size() > 2) __builtin_trap();
  return *how;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptedRelay cut;
  Bytes all;
  for (std::size_t at = 0; at < size;) {
    const std::size_t wanted = std::size_t{data[at++]} + 1;
    const std::size_t n = std::min(wanted, size - at);
    if (n == 0) break;
    cut.reads.emplace_back(data + at, data + at + n);
    all.insert(all.end(), data + at, data + at + n);
    at += n;
  }
  ScriptedRelay whole;
  if (!all.empty()) whole.reads.push_back(all);
  const auto cut_end = run(cut);
  const auto whole_end = run(whole);
  if (cut_end.reason != whole_end.reason || cut_end.close_status != whole_end.close_status ||
      cut.delivered != whole.delivered || cut.answered != whole.answered)
    __builtin_trap();
  return 0;
}
