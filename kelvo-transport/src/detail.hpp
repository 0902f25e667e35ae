// Pieces shared by the transports' implementations.
#pragma once

#include <boost/asio/dispatch.hpp>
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

// Stops a connection, also from outside its loop: its sockets close on the
// loop, which ends the coroutines that keep its state alive.
template <class State>
void stop_on_loop(const std::shared_ptr<State>& state) {
  asio::dispatch(state->ex, [s = state] { s->stop(); });
}

}  // namespace kelvo::transport::detail
