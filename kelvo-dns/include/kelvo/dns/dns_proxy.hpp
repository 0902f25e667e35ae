// The local DNS forwarder of a wg run: queries to 127.0.0.1:53 go unchanged to
// one upstream resolver, and its first reply goes back unchanged.
//
// Any local process can send to it at any rate, so what it holds is bounded:
// at most DNS_MAX_IN_FLIGHT query tasks (each a socket and two buffers for up
// to DNS_UPSTREAM_TIMEOUT); a query beyond them is dropped. A query or reply
// longer than DNS_BUFFER_SIZE is dropped too, never passed on cut.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "kelvo/common/net_addr.hpp"

namespace kelvo::dns {

inline constexpr std::string_view DNS_PROXY_LISTEN = "127.0.0.1:53";
inline constexpr std::string_view DNS_UPSTREAM_DEFAULT = "1.1.1.1:53";
inline constexpr std::chrono::seconds DNS_UPSTREAM_TIMEOUT{5};
inline constexpr std::size_t DNS_BUFFER_SIZE = 4096;
// A busy desktop has a few tens of queries waiting at once, a few hundred
// while the upstream is slow to answer; this leaves room for that, and keeps
// a flood to a few hundred descriptors and a few MiB.
inline constexpr std::size_t DNS_MAX_IN_FLIGHT = 512;
// Drops are logged at most this often, with their running count.
inline constexpr std::chrono::seconds DNS_DROP_LOG_INTERVAL{1};

// Runs until the process ends; returns only by throwing when the listening
// socket cannot be bound.
boost::asio::awaitable<void> run_dns_proxy(SocketAddr upstream);

// One query: forwards `query` to `upstream` and sends the reply to `client`
// through the shared listening socket.
boost::asio::awaitable<void> forward_dns_query(std::vector<std::uint8_t> query, boost::asio::ip::udp::endpoint client,
                                               std::shared_ptr<boost::asio::ip::udp::socket> listener,
                                               SocketAddr upstream);

}  // namespace kelvo::dns
