// A stream layer that lets one write at a time through to the stream below,
// each write whole. The WebSocket transport puts it between the WebSocket
// layer and TLS: the WebSocket layer writes its own frames (the upgrade
// request, Pong, Close) through it, and the transport writes its Binary
// frames, several at once, through it too, so the two never overlap on the
// TLS stream.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

#include "detail.hpp"

namespace kelvo::transport::detail {

template <class Next>
class WriteTurns {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // The stream below is built from `args`; its executor is to be a strand,
  // on which every operation of this layer runs.
  template <class... Args>
  explicit WriteTurns(Args&&... args) : next_(std::forward<Args>(args)...), turn_(next_.get_executor(), 1) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Waits for the turn, then writes every byte of `buffers`.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, step = 0](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          switch (step) {
            case 0:
              step = 1;
              if (!take_turn(self)) return;
              [[fallthrough]];
            case 1:
              step = 2;
              if (ec) return self.complete(ec, 0);
              return asio::async_write(next_, buffers, std::move(self));
            default:
              give_turn();
              self.complete(ec, n);
          }
        },
        token, next_);
  }

  // The WebSocket layer's closing step, in its turn: the stream below closes
  // as it would without this layer.
  template <class Token>
  auto async_teardown(boost::beast::role_type role, Token&& token) {
    return asio::async_compose<Token, void(error_code)>(
        [this, role, step = 0](auto& self, error_code ec = {}) mutable {
          switch (step) {
            case 0:
              step = 1;
              if (!take_turn(self)) return;
              [[fallthrough]];
            case 1:
              step = 2;
              if (ec) return self.complete(ec);
              using boost::beast::websocket::async_teardown;
              return async_teardown(role, next_, std::move(self));
            default:
              give_turn();
              self.complete(ec);
          }
        },
        token, next_);
  }

 private:
  // True when the turn is taken at once; otherwise `self` is called with it later.
  template <class Self>
  bool take_turn(Self& self) {
    if (turn_.try_send(error_code{})) return true;
    turn_.async_send(error_code{}, std::move(self));
    return false;
  }
  void give_turn() { turn_.try_receive([](error_code) {}); }

  Next next_;
  asio::experimental::channel<void(error_code)> turn_;  // full while a write is out
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteTurns<Next>& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

}  // namespace kelvo::transport::detail
