// The management-endpoint HTTP exchange apart from its connection: writing
// the request head, and reading the response from any source of bytes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::backend {

namespace {

// The head is read in smaller steps, and the no-length body path uses this size too.
constexpr std::size_t HEAD_READ_CHUNK = 4096;
constexpr std::size_t BODY_READ_CHUNK = 16384;

}  // namespace

// Every request asks the peer to close the connection. This is what lets read_mgmt_response treat
// end of stream as the end of a body that has no declared length.
std::vector<std::uint8_t> build_request_head(std::string_view method, std::string_view path,
                                             std::string_view host,
                                             std::optional<std::string_view> content_type,
                                             std::optional<std::size_t> body_len) {
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kelvo-cli/0.1\r\nConnection: close\r\n", method,
      path, host);
  // Each header is added only when given. A request with no body length carries no Content-Length
  // header.
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  if (body_len) head += fmt::format("Content-Length: {}\r\n", *body_len);
  head += "\r\n";
  return {head.begin(), head.end()};
}

// Returns the offset of the '\r' that starts the blank-line terminator, searching from `from`
// onward. A `from` at or past the end yields nothing.
std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buf, std::size_t from) {
  static constexpr std::array<std::uint8_t, 4> TERMINATOR = {'\r', '\n', '\r', '\n'};
  if (from >= buf.size()) return std::nullopt;
  auto it = std::search(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(), TERMINATOR.begin(),
                        TERMINATOR.end());
  if (it == buf.end()) return std::nullopt;
  return static_cast<std::size_t>(it - buf.begin());
}

// The code is the text between the first and second spaces of the first line. For example,
// "HTTP/1.1 404 Not Found" gives 404. The uint16 maximum is passed as the parse bound, and an
// empty result throws.
std::uint16_t parse_status_code(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    throw Error(fmt::format("status line missing code: {}", log::outside_text(line)));
  }
  std::string_view rest = line.substr(first + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  auto value = parse_unsigned_decimal(code, std::numeric_limits<std::uint16_t>::max()).value;
  if (!value) throw Error(fmt::format("non-numeric status code: {}", log::outside_text(code)));
  return *value;
}

// Starts after the first CRLF, so the status line is never read as a header. The name is matched
// case-insensitively against "content-length:" with no space allowed before the colon. A value
// that fails to parse is skipped and the search continues, so the first parseable value wins.
std::optional<std::size_t> parse_content_length(std::string_view head) {
  static constexpr std::string_view NAME = "content-length:";
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    // Lines shorter than the name cannot match it.
    if (line.size() < NAME.size()) continue;
    bool named = std::equal(NAME.begin(), NAME.end(), line.begin(), [](char expected, char c) {
      return expected == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    });
    if (!named) continue;
    if (auto length = parse_unsigned_decimal(trim_white_space(line.substr(NAME.size())),
                                             std::numeric_limits<std::size_t>::max()).value) {
      return static_cast<std::size_t>(*length);
    }
  }
  return std::nullopt;
}

// Moves everything from `at` on into a new vector and truncates `buf` to `at`.
std::vector<std::uint8_t> split_body(std::vector<std::uint8_t>& buf, std::size_t at) {
  std::vector<std::uint8_t> body(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end());
  buf.resize(at);
  return body;
}

asio::awaitable<MgmtResponse> read_mgmt_response(const ReadSome& read_some) {
  // The head, bounded whether or not its end has arrived. Each search starts
  // where the last one could not have missed a terminator: three bytes
  // before the old end.
  std::vector<std::uint8_t> buf;
  buf.reserve(HEAD_READ_CHUNK);
  std::optional<std::size_t> head_end;
  std::size_t searched = 0;
  while (!head_end) {
    if (co_await read_some(buf, HEAD_READ_CHUNK) == 0) {
      throw Error("connection closed before response headers complete");
    }
    if (buf.size() >= 4) {
      // Searching resumes three bytes before the old end, so a terminator split across reads is
      // still found. For example, if the buffer ends in "\r\n\r" at size 100, the next search
      // starts at 97.
      head_end = find_header_end(buf, searched);
      searched = buf.size() - 3;
    }
    // This check also runs in the pass where the terminator was just found, so an oversized first
    // head still throws.
    if (buf.size() > MAX_RESPONSE_BYTES) {
      throw Error(fmt::format("response exceeded {} bytes before headers ended", MAX_RESPONSE_BYTES));
    }
  }

  // Status and length from the head; what came after it starts the body.
  std::span<const std::uint8_t> head_bytes(buf.data(), *head_end);
  if (!is_utf8(head_bytes)) throw Error("non-UTF8 in response headers");
  std::string_view head_text(reinterpret_cast<const char*>(head_bytes.data()), head_bytes.size());
  MgmtResponse response;
  response.status = parse_status_code(head_text);
  std::optional<std::size_t> length = parse_content_length(head_text);
  // The 4 skips the CRLFCRLF. Bytes that arrived with the head become the start of the body.
  response.body = split_body(buf, *head_end + 4);
  std::vector<std::uint8_t>& out = response.body;

  if (length) {
    // Exactly the declared length.
    if (*length > MAX_RESPONSE_BYTES) {
      throw Error(fmt::format("Content-Length {} exceeds cap {}", *length, MAX_RESPONSE_BYTES));
    }
    while (out.size() < *length) {
      std::size_t before = out.size();
      // Each read asks for no more than the bytes still missing, up to 16384.
      if (co_await read_some(out, std::min(BODY_READ_CHUNK, *length - before)) == 0) {
        throw Error(fmt::format("EOF mid-body: got {} of {} bytes", before, *length));
      }
    }
    // Drops any bytes past the declared length that came in with the head.
    out.resize(*length);
  } else {
    // Up to the end of the stream, within the cap.
    std::vector<std::uint8_t> chunk;
    while (true) {
      chunk.clear();
      if (co_await read_some(chunk, HEAD_READ_CHUNK) == 0) break;
      // The bytes that arrived with the head count toward the cap. The head loop already kept
      // those within it.
      if (out.size() + chunk.size() > MAX_RESPONSE_BYTES) {
        throw Error(fmt::format("body exceeded {} cap", MAX_RESPONSE_BYTES));
      }
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
  }
  co_return response;
}

}  // namespace kelvo::backend
