// Socket addresses in the text form users write and read: "1.2.3.4:53" or
// "[::1]:53".
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};

// The message of every rejected socket address.
inline constexpr std::string_view INVALID_SOCKET_ADDR = "invalid socket address syntax";

// An IPv4 address and port, or an IPv6 address in brackets and port; no host
// names. Throws Error(INVALID_SOCKET_ADDR).
SocketAddr parse_socket_addr(std::string_view text);
std::optional<SocketAddr> try_parse_socket_addr(std::string_view text);

// The message of every rejected IPv4 address.
inline constexpr std::string_view INVALID_IPV4_ADDR = "invalid IPv4 address syntax";

// Strict dotted-quad IPv4 (no leading zeros) or IPv6 text.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);
// Strict dotted-quad IPv4 only.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);

std::string format_socket_addr(const boost::asio::ip::address& ip, std::uint16_t port);
inline std::string format_socket_addr(const SocketAddr& a) { return format_socket_addr(a.ip, a.port); }

}  // namespace kelvo
