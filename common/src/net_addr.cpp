/*
 * Parses and formats IP and socket addresses strictly. IPv4 must be four dotted decimal parts with
 * no leading zeros. IPv6 goes through inet_pton, with zones refused. A port is 1 to 5 digits no
 * greater than 65535. try_parse_socket_addr splits text into address and port and hands each to
 * these parsers, reading the bracketed form as IPv6 and anything else as IPv4; parse_socket_addr
 * turns its empty result into an Error, and format_socket_addr writes both forms back.
 */
#include "kelvo/common/net_addr.hpp"

#include <arpa/inet.h>

#include "kelvo/common/error.hpp"

namespace kelvo {

namespace {

std::optional<boost::asio::ip::address_v4> parse_v4(std::string_view s) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    // At most three digits are read per part, so "1234.0.0.0" stops after 123 and then fails
    // because the next character is not a dot.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    // Refuses an empty part, one over 255, and one with a leading zero such as "01", while a lone
    // "0" passes.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

std::optional<boost::asio::ip::address_v6> parse_v6(std::string_view s) {
  // No zone, and no NUL that would end the text early for inet_pton.
  if (s.empty() || s.size() > 45 || s.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  // inet_pton needs NUL-terminated text, which a string_view does not promise.
  std::string text(s);
  boost::asio::ip::address_v6::bytes_type bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v6(bytes);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Leading zeros are accepted ("0080" is 80); five digits keep the sum within unsigned before the
  // range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text) { return parse_v4(text); }

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  if (auto v4 = parse_v4(text)) return boost::asio::ip::address(*v4);
  if (auto v6 = parse_v6(text)) return boost::asio::ip::address(*v6);
  return std::nullopt;
}

std::optional<SocketAddr> try_parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddr{boost::asio::ip::address(*ip), *port};
  }
  // The last colon splits address from port, so an unbracketed IPv6 text such as "::1:80" reaches
  // parse_v4 as "::1" and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddr{boost::asio::ip::address(*ip), *port};
}

SocketAddr parse_socket_addr(std::string_view text) {
  if (auto a = try_parse_socket_addr(text)) return *a;
  throw Error(std::string(INVALID_SOCKET_ADDR));
}

std::string format_socket_addr(const boost::asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace kelvo
