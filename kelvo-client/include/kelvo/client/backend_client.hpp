// Everything the client uses to reach the backend service:
// - mgmt_request: one HTTP/1.1 exchange with a relay's management endpoint
//   over a fresh, pinned TLS connection (our own small client: one request
//   per connection, no redirects, no chunked decoding, no timeout of its own);
// - BackendClient: JSON posts through the relays' management endpoints, tried
//   one at a time in a fresh random order, each bounded by 8 seconds;
// - BackendHttpClient: the direct HTTPS client for --backend-url (system
//   roots, proxy variables, --backend-resolve pins, 15 s per request);
// - the backend API calls on both routes and the burn report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::client {

// ---- Management-endpoint HTTP exchange ------------------------------------

// Bound of the buffered response head, of a declared Content-Length and of a
// body read to end of stream.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 4'194'304;

struct MgmtResponse {
  std::uint16_t status = 0;  // as written in the status line, any value
  std::vector<std::uint8_t> body;
};

// "{method} {path} HTTP/1.1" with Host, User-Agent and Connection: close, then
// Content-Type and Content-Length when given, then the empty line.
std::vector<std::uint8_t> build_request_head(std::string_view method, std::string_view path,
                                             std::string_view host,
                                             std::optional<std::string_view> content_type,
                                             std::optional<std::size_t> body_len);

// Index of the first CR LF CR LF.
std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buf);

// The code between the status line's first and second space. Throws Error.
std::uint16_t parse_status_code(std::string_view head);

// The first Content-Length header whose value is a decimal number.
std::optional<std::size_t> parse_content_length(std::string_view head);

// Moves buf[at..] into a new vector and shortens buf to `at` bytes.
std::vector<std::uint8_t> split_body(std::vector<std::uint8_t>& buf, std::size_t at);

}  // namespace kelvo::client
