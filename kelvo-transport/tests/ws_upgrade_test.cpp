// The reading of a relay's answer to the upgrade, from bytes alone.
#include "ws_upgrade.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <string>

namespace kelvo::transport::detail {
namespace {

// The sample key of RFC 6455, and the accept key that answers it.
const std::string KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string SWITCHING =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

struct Read {
  std::string shown;  // the error's text
  std::string left;   // what stays for the frame reader
};

Read read_answer(const std::string& sent, std::size_t per_read) {
  boost::asio::io_context io;
  boost::beast::test::stream relay(io, sent);
  relay.read_size(per_read);
  relay.close_remote();
  boost::beast::flat_buffer received;
  auto answer = boost::asio::co_spawn(io, read_upgrade_answer(relay, received, KEY), boost::asio::use_future);
  io.run();
  return {answer.get().message(), boost::beast::buffers_to_string(received.data())};
}

// An answer reads the same however the relay's bytes are cut, a status line
// shorter than an HTTP version included.
TEST(UpgradeAnswer, ReadsTheSameHoweverItIsCut) {
  struct Case {
    std::string sent;
    std::string shown;
    std::string left;
  };
  const Case cases[] = {
      {SWITCHING + "\x82\x02hi", "Success", "\x82\x02hi"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
       "The WebSocket handshake was declined by the remote peer", ""},
      {"HTTP/1\r\n\r\n", "bad version", ""},
      {"H\r\n\r\n\x82\x02hi", "bad version", ""},
      {"\r\n\r\n", "bad version", ""},
      {"hello there\r\n", "bad version", ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", "partial message", ""},
      {"HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(UPGRADE_HEAD_LIMIT, 'a') + "\r\n\r\n",
       "header limit exceeded", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t per_read : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.sent.size()}) {
      Read got = read_answer(c.sent, per_read);
      EXPECT_EQ(got.shown, c.shown) << c.sent.substr(0, 40) << " in reads of " << per_read;
      // What was read beyond an accepted answer stays; read at once, all of it.
      if (c.shown == "Success" && per_read == c.sent.size()) EXPECT_EQ(got.left, c.left);
    }
  }
}

}  // namespace
}  // namespace kelvo::transport::detail
