// The pure pieces of the management-endpoint HTTP exchange: writing the
// request head and reading the response head.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kelvo/client/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::client {

std::vector<std::uint8_t> build_request_head(std::string_view method, std::string_view path,
                                             std::string_view host,
                                             std::optional<std::string_view> content_type,
                                             std::optional<std::size_t> body_len) {
  // Every request asks the server to close after one response. Content-Type and Content-Length
  // lines are added only when given. For example, method "GET", path "/x" and host "h" give a head
  // that starts "GET /x HTTP/1.1\r\nHost: h\r\n".
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kelvo-cli/0.1\r\nConnection: close\r\n", method,
      path, host);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  if (body_len) head += fmt::format("Content-Length: {}\r\n", *body_len);
  // The empty line ends the head; the returned bytes carry no terminating NUL.
  head += "\r\n";
  return {head.begin(), head.end()};
}

std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buf) {
  static constexpr std::array<std::uint8_t, 4> TERMINATOR = {'\r', '\n', '\r', '\n'};
  // The result is the offset of the first CRLFCRLF, which is the head's length without its
  // terminator, so the body starts four bytes later. For example, "HTTP/1.1 200 OK\r\n\r\n" gives
  // 15.
  auto it = std::search(buf.begin(), buf.end(), TERMINATOR.begin(), TERMINATOR.end());
  if (it == buf.end()) return std::nullopt;
  return static_cast<std::size_t>(it - buf.begin());
}

std::uint16_t parse_status_code(std::string_view head) {
  // Only the status line is read; with no CRLF the whole head counts as that line.
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    throw Error(fmt::format("status line missing code: {}", line));
  }
  std::string_view rest = line.substr(first + 1);
  // The code is the text between the first and second spaces. "HTTP/1.1 204 No Content" gives
  // "204", and "HTTP/1.1 200" with no reason phrase gives "200".
  std::string_view code = rest.substr(0, rest.find(' '));
  auto value = parse_unsigned_decimal(code, std::numeric_limits<std::uint16_t>::max()).value;
  if (!value) throw Error(fmt::format("non-numeric status code: {}", code));
  return *value;
}

std::optional<std::size_t> parse_content_length(std::string_view head) {
  static constexpr std::string_view NAME = "content-length:";
  // Scanning starts after the first CRLF, so the status line is never taken for a header. The last
  // line is still read when it has no trailing CRLF, because substr is then given npos.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    // continue is safe here because pos was already advanced above.
    if (line.size() < NAME.size()) continue;
    // Only the header's letters are lowercased, since NAME is already lowercase. So
    // "Content-Length: 42" matches, and its trimmed value gives 42.
    bool named = std::equal(NAME.begin(), NAME.end(), line.begin(), [](char expected, char c) {
      return expected == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    });
    if (!named) continue;
    // The first matching line whose value parses wins. A matching line with a bad value is skipped
    // and the search goes on.
    if (auto length = parse_unsigned_decimal(trim_white_space(line.substr(NAME.size())),
                                             std::numeric_limits<std::size_t>::max()).value) {
      return static_cast<std::size_t>(*length);
    }
  }
  return std::nullopt;
}

// at must not exceed buf.size(). buf keeps its first at bytes and the rest is returned; for
// example, 10 bytes split at 6 leave 6 in buf and return 4.
std::vector<std::uint8_t> split_body(std::vector<std::uint8_t>& buf, std::size_t at) {
  std::vector<std::uint8_t> body(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end());
  buf.resize(at);
  return body;
}

}  // namespace kelvo::client
