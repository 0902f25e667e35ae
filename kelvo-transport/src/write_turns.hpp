// A stream layer that lets one write at a time through to the stream below,
// each write whole. The WebSocket transport puts it between the WebSocket
// layer and TLS: the WebSocket layer writes its own frames (the upgrade
// request, Pong, Close) through it, and the transport writes its Binary
// frames, several at once, through it too, so the two never overlap on the
// TLS stream.
#pragma once

#include <boost/asio/compose.hpp>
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
  explicit WriteTurns(Args&&... args) : next_(std::forward<Args>(args)...), turn_(next_.get_executor()) {}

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
    return in_turn<std::size_t>(
        [buffers](Next& next, auto handler) { asio::async_write(next, buffers, std::move(handler)); },
        std::forward<Token>(token));
  }

  // The WebSocket layer's closing step, in its turn: the stream below closes
  // as it would without this layer.
  template <class Token>
  auto async_teardown(boost::beast::role_type role, Token&& token) {
    return in_turn<>(
        [role](Next& next, auto handler) {
          using boost::beast::websocket::async_teardown;
          async_teardown(role, next, std::move(handler));
        },
        std::forward<Token>(token));
  }

 private:
  // Runs `start` (which starts one operation on the stream below, completing
  // with an error code and `Rest`) once it has the turn, and gives the turn
  // back when that operation completes.
  template <class... Rest, class Start, class Token>
  auto in_turn(Start start, Token&& token) {
    return asio::async_compose<Token, void(error_code, Rest...)>(
        [this, start = std::move(start), step = 0](auto& self, error_code ec = {}, auto... result) mutable {
          if (step == 2) {
            // The operation's completion; the turn's own carries no results.
            turn_.give();
            if constexpr (sizeof...(result) == sizeof...(Rest)) self.complete(ec, result...);
            return;
          }
          if (step == 0) {
            step = 1;
            if (!turn_.take_or_wait(std::move(self))) return;
          }
          step = 2;
          if (ec) return self.complete(ec, Rest{}...);  // the turn was never taken
          start(next_, std::move(self));
        },
        token, next_);
  }

  Next next_;
  TurnLock turn_;  // held while a write is out
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteTurns<Next>& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

}  // namespace kelvo::transport::detail
