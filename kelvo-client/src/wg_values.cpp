#include "kelvo/client/wg_values.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/net_addr.hpp"

namespace kelvo::client {

namespace {

constexpr std::uint16_t DEFAULT_BACKEND_PORT = 443;
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";

// An unsigned 16-bit decimal as the integer reader takes it: one optional "+",
// then digits, read left to right.
std::uint16_t parse_port(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) throw Error(std::string(INVALID_DIGIT));
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error(std::string(INVALID_DIGIT));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) throw Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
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
    ip = rest.substr(1, close - 1);
    // Only a colon right after the bracket introduces a port; anything else is ignored.
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else {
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

// Length in bytes of a Unicode White_Space character at the start of `s`, or 0.
std::size_t white_space_prefix(std::string_view s) {
  static constexpr std::string_view MULTI_BYTE[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
      "\u3000"};
  if (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) return 1;
  for (auto w : MULTI_BYTE) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s) {
  // White space characters are at most three bytes long.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<ResolvePin> parse_backend_resolve(std::span<const std::string> entries) {
  std::vector<ResolvePin> pins;
  pins.reserve(entries.size());
  for (const auto& entry : entries) pins.push_back(parse_pin(entry));
  return pins;
}

std::array<std::uint8_t, 32> parse_server_public_key(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  if (text.size() != 64) {
    throw Error(fmt::format("server_public_key must be 64 hex chars (32 bytes), got {}", text.size()));
  }
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw Error(std::string(INVALID_DIGIT));
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace kelvo::client
