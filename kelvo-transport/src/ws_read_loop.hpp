// The loop of a WebSocket connection's only reader, apart from the
// connection: it takes what `conn.read_some` adds to the buffer, reads every
// whole frame in it, hands Binary payloads to `conn.deliver`, passes Text and
// Pong over and answers Ping with `conn.answer`, until the relay's Close, a
// fault in its frames or a failed read. So it runs on bytes alone as well as
// on a connection.
//
// Conn:
//   asio::awaitable<error_code> read_some(beast::flat_buffer&)  appends what came
//   asio::awaitable<bool> deliver(std::span<const std::uint8_t>)  false: gone
//   asio::awaitable<void> answer(WsOpcode, std::vector<std::uint8_t>)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "ws_frames.hpp"

namespace kelvo::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// How the relay's messages ended.
struct ReadEnd {
  boost::system::error_code reason;  // the WebSocket library's `closed` after a Close
  // After the relay's Close: its status code (none, or two bytes), for the
  // Close that answers it.
  std::optional<std::vector<std::uint8_t>> close_status;
};

// How the relay's messages ended; nothing once `conn.deliver` has said the
// connection is gone.
template <class Conn>
asio::awaitable<std::optional<ReadEnd>> read_frames(Conn& conn, beast::flat_buffer& received) {
  WsReader reader;
  for (;;) {
    auto data = received.data();
    std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(data.data()), data.size());
    std::size_t used = 0;
    WsEvent event = reader.next(bytes, used);
    switch (event.kind) {
      case WsEvent::Kind::Binary: {
        // Until it is delivered, the payload stays where it was read.
        bool delivered = co_await conn.deliver(event.payload);
        if (!delivered) co_return std::nullopt;
        received.consume(used);
        break;
      }
      case WsEvent::Kind::Ping: {
        std::vector<std::uint8_t> payload(event.payload.begin(), event.payload.end());
        received.consume(used);
        co_await conn.answer(WsOpcode::Pong, std::move(payload));
        break;
      }
      case WsEvent::Kind::Text:
      case WsEvent::Kind::Pong:
        received.consume(used);
        break;
      case WsEvent::Kind::Close: {
        // Its messages are over: nothing after a Close counts.
        auto status = event.payload.first(std::min<std::size_t>(event.payload.size(), 2));
        co_return ReadEnd{beast::websocket::error::closed, std::vector<std::uint8_t>(status.begin(), status.end())};
      }
      case WsEvent::Kind::Fault:
        co_return ReadEnd{event.fault, std::nullopt};
      case WsEvent::Kind::None: {
        // The frames of a message not yet whole are the reader's now.
        received.consume(used);
        boost::system::error_code ec = co_await conn.read_some(received);
        if (ec) co_return ReadEnd{ec, std::nullopt};
        break;
      }
    }
  }
}

}  // namespace kelvo::transport::detail
