#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace kelvo::cli {
// Tests one relay's reachability over TLS, QUIC and secure WebSocket.
boost::asio::awaitable<void> cmd_probe(std::string relay, std::uint64_t timeout_secs);
}  // namespace kelvo::cli
