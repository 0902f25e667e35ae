/*
 * Turns command-line text into values: each --backend-resolve entry of the form HOST:IP[:PORT]
 * becomes a pin of a host name to a TCP endpoint, and a server public key written in hex becomes a
 * 32-byte array. parse_backend_resolve parses the entries in order and stops at the first bad one,
 * whose Error names the entry.
 */
#include "kelvo/client/wg_values.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::client {

using backend::ResolvePin;

namespace {

constexpr std::uint16_t DEFAULT_BACKEND_PORT = 443;
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";

std::uint16_t parse_port(std::string_view text) {
  const DecimalParse port = parse_unsigned_decimal(text, 0xFFFF);
  if (!port.value) throw Error(std::string(port.error));
  return static_cast<std::uint16_t>(*port.value);
}

ResolvePin parse_pin(const std::string& entry) {
  auto colon = entry.find(':');
  if (colon == std::string::npos) {
    throw Error(fmt::format("--backend-resolve `{}` must be HOST:IP[:PORT]", entry));
  }
  std::string_view host(entry.data(), colon);
  std::string_view rest = std::string_view(entry).substr(colon + 1);
  std::string_view ip;
  std::optional<std::string_view> port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      throw Error(fmt::format("--backend-resolve `{}` has unmatched [ for IPv6", entry));
    }
    // For "h:[::1]:8443" the IP is "::1" and the port text "8443"; for "h:[::1]x" the tail is
    // ignored and port 443 applies.
    ip = rest.substr(1, close - 1);
    // Only a colon right after the bracket introduces a port; anything else is ignored.
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else {
    // Without brackets at most one colon may follow the host: "h:::1" leaves "::1", which has two,
    // and is refused.
    auto colons = std::count(rest.begin(), rest.end(), ':');
    if (colons >= 2) {
      throw Error(fmt::format(
          "--backend-resolve `{}` looks IPv6-shaped; use HOST:[v6] or HOST:[v6]:PORT", entry));
    }
    auto sep = rest.find(':');
    ip = rest.substr(0, sep);
    if (sep != std::string_view::npos) port_text = rest.substr(sep + 1);
  }
  std::uint16_t port = port_text ? parse_port(*port_text) : DEFAULT_BACKEND_PORT;
  auto addr = parse_ip(ip);
  if (!addr) {
    throw Error::from_chain(
        {fmt::format("--backend-resolve `{}`: bad IP `{}`", entry, ip), "invalid IP address syntax"});
  }
  return ResolvePin{std::string(host), boost::asio::ip::tcp::endpoint(*addr, port)};
}

}  // namespace

std::vector<ResolvePin> parse_backend_resolve(std::span<const std::string> entries) {
  std::vector<ResolvePin> pins;
  pins.reserve(entries.size());
  for (const auto& entry : entries) pins.push_back(parse_pin(entry));
  return pins;
}

std::array<std::uint8_t, 32> parse_server_public_key(std::string_view text) {
  text = trim_white_space(text);
  // The length is checked after trimming, so surrounding white space is allowed but any other
  // length throws with the count it got.
  if (text.size() != 64) {
    throw Error(fmt::format("server_public_key must be 64 hex chars (32 bytes), got {}", text.size()));
  }
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw Error(std::string(INVALID_DIGIT));
    // The first character of each pair is the high nibble: "0a" gives 10, "a0" gives 160.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace kelvo::client
