// The pure pieces of the management-endpoint HTTP exchange: writing the
// request head and reading the response head.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kelvo/client/backend_client.hpp"
#include "kelvo/common/error.hpp"

namespace kelvo::client {

namespace {

// An optional '+' and then only ASCII digits, without overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Length of the Unicode White_Space character that starts (or, with
// `from_end`, ends) `s`; 0 when there is none. The text is valid UTF-8.
std::size_t white_space_len(std::string_view s, bool from_end) {
  static constexpr std::array<std::string_view, 19> MULTI_BYTE = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char edge = from_end ? s.back() : s.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view ws : MULTI_BYTE) {
    if (from_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::vector<std::uint8_t> build_request_head(std::string_view method, std::string_view path,
                                             std::string_view host,
                                             std::optional<std::string_view> content_type,
                                             std::optional<std::size_t> body_len) {
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kelvo-cli/0.1\r\nConnection: close\r\n", method,
      path, host);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  if (body_len) head += fmt::format("Content-Length: {}\r\n", *body_len);
  head += "\r\n";
  return {head.begin(), head.end()};
}

std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buf) {
  static constexpr std::array<std::uint8_t, 4> TERMINATOR = {'\r', '\n', '\r', '\n'};
  auto it = std::search(buf.begin(), buf.end(), TERMINATOR.begin(), TERMINATOR.end());
  if (it == buf.end()) return std::nullopt;
  return static_cast<std::size_t>(it - buf.begin());
}

std::uint16_t parse_status_code(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    throw Error(fmt::format("status line missing code: {}", line));
  }
  std::string_view rest = line.substr(first + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  auto value = parse_decimal<std::uint16_t>(code);
  if (!value) throw Error(fmt::format("non-numeric status code: {}", code));
  return *value;
}

std::optional<std::size_t> parse_content_length(std::string_view head) {
  static constexpr std::string_view NAME = "content-length:";
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (line.size() < NAME.size()) continue;
    bool named = std::equal(NAME.begin(), NAME.end(), line.begin(), [](char expected, char c) {
      return expected == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    });
    if (!named) continue;
    if (auto length = parse_decimal<std::size_t>(trim_white_space(line.substr(NAME.size())))) {
      return length;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> split_body(std::vector<std::uint8_t>& buf, std::size_t at) {
  std::vector<std::uint8_t> body(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end());
  buf.resize(at);
  return body;
}

}  // namespace kelvo::client
