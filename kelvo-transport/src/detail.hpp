// Pieces shared by the transports' implementations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <utility>

namespace kelvo::transport::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The text of a failed socket or library step; operating-system errors in
// the project's "<text> (os error N)" form.
std::string error_text(const error_code& ec);

// Ends our side of a TLS stream: marked as if the relay's close notification
// had come, the shutdown only writes ours instead of waiting for an answer,
// so a relay that never sends one cannot hold the connection open.
asio::awaitable<error_code> send_close_notify(asio::ssl::stream<asio::ip::tcp::socket>& stream);

// Stops a connection, also from outside its loop: its sockets close on the
// loop, which ends the coroutines that keep its state alive.
template <class State>
void stop_on_loop(const std::shared_ptr<State>& state) {
  asio::dispatch(state->ex, [s = state] { s->stop(); });
}

}  // namespace kelvo::transport::detail
