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
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/backend/backend_records.hpp"
#include "kelvo/common/error.hpp"

namespace kelvo::backend {

namespace asio = boost::asio;

// ---- Management-endpoint HTTP exchange ------------------------------------

// Bound of the buffered response head, of a declared Content-Length and of a
// body read to end of stream; on the direct route, of the reply body.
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

// Index of the first CR LF CR LF that starts at `from` or later.
std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buf, std::size_t from = 0);

// The code between the status line's first and second space. Throws Error.
std::uint16_t parse_status_code(std::string_view head);

// The first Content-Length header whose value is a decimal number.
std::optional<std::size_t> parse_content_length(std::string_view head);

// Moves buf[at..] into a new vector and shortens buf to `at` bytes.
std::vector<std::uint8_t> split_body(std::vector<std::uint8_t>& buf, std::size_t at);

// Appends up to `max` bytes of the response to `buf` and says how many; 0 at
// the end of the stream. Throws the stream's error.
using ReadSome = std::function<asio::awaitable<std::size_t>(std::vector<std::uint8_t>& buf, std::size_t max)>;

// One response read through `read_some`: the head within MAX_RESPONSE_BYTES,
// then the body by its Content-Length or to the end of the stream, within
// the same bound. Throws Error.
asio::awaitable<MgmtResponse> read_mgmt_response(const ReadSome& read_some);

// One request to one management endpoint over a fresh TCP connection and a
// TLS session pinned to the endpoint's cert_hash. Any status is a success.
// The arguments are borrowed until the call completes. Throws Error.
asio::awaitable<MgmtResponse> mgmt_request(const MgmtEndpoint& endpoint, std::string_view method,
                                           std::string_view path,
                                           std::optional<std::string_view> content_type,
                                           std::optional<std::span<const std::uint8_t>> body);

// ---- Backend over management endpoints ------------------------------------

inline constexpr std::chrono::seconds MGMT_ATTEMPT_TIMEOUT{8};

class BackendClient {
 public:
  // Throws when no relay of the list has a management endpoint.
  explicit BackendClient(std::vector<RelayEntry> relays);

  // POSTs `body` as application/json to `path` through one endpoint after
  // another, in a new random order on every call, until one answers; fails
  // with the last endpoint's error ("timeout" when it timed out). Only reads
  // the client, so calls may overlap.
  asio::awaitable<MgmtResponse> post_json(std::string_view path,
                                          std::span<const std::uint8_t> body) const;

  const std::vector<RelayEntry>& relays() const { return relays_; }

 private:
  std::vector<RelayEntry> relays_;
};

// ---- Direct backend client ------------------------------------------------

inline constexpr std::chrono::seconds BACKEND_REQUEST_TIMEOUT{15};

// One static DNS pin for the direct backend client.
struct ResolvePin {
  std::string host;  // exactly as written before the first colon; may be empty
  boost::asio::ip::tcp::endpoint addr;
  bool operator==(const ResolvePin&) const = default;
};

// A reply of the direct client. The body is read only when the caller asked
// for it, and only within MAX_RESPONSE_BYTES; `body_error` tells why it is
// incomplete.
struct HttpReply {
  std::uint16_t status = 0;
  std::string content_type;  // empty when the reply names none
  std::vector<std::uint8_t> body;
  std::optional<Error> body_error;
};

// HTTPS to the backend URL: system roots with host-name checks, proxies from
// the environment, one static address per pin, a whole-request timeout.
class BackendHttpClient {
 public:
  // Built by build_backend_http_client.
  explicit BackendHttpClient(std::vector<ResolvePin> pins);
  ~BackendHttpClient();
  BackendHttpClient(BackendHttpClient&&) noexcept;
  BackendHttpClient& operator=(BackendHttpClient&&) noexcept;

  // POSTs `body` as application/json. Throws the client's error when no reply
  // head arrives; reads the body only when `read_body(status)`.
  asio::awaitable<HttpReply> post_json(std::string_view url, std::string_view body,
                                       bool (*read_body)(std::uint16_t status));

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// The client of the direct route, with the 15-second timeout. Throws Error.
BackendHttpClient build_backend_http_client(std::vector<ResolvePin> pins);

// ---- Backend API ----------------------------------------------------------

// The --backend-url text without any trailing "/".
std::string trim_base_url(std::string_view url);

// "404 Not Found"; "{code} <unknown status code>" without a standard phrase.
std::string status_text(std::uint16_t code);

// POST {base}/v2/session/init; any 2xx status is a success.
asio::awaitable<SessionInitWire> session_init(BackendHttpClient& client, std::string_view base_url,
                                              std::string_view desired_region);

// POST {base}/v2/auth/refresh-token directly; any 2xx status is a success.
asio::awaitable<IssuedToken> refresh_token_direct(BackendHttpClient& client,
                                                  std::string_view base_url,
                                                  std::string_view token);

// The same through management endpoints; only status 200 is a success.
asio::awaitable<IssuedToken> refresh_token_mgmt(const BackendClient& client,
                                                std::string_view token);

// Reports one relay as burned through the management endpoints and logs the
// outcome; nothing else comes of it.
asio::awaitable<void> burn_report(std::shared_ptr<const BackendClient> client, std::string token,
                                  std::string relay_id, std::optional<std::string> reason);

}  // namespace kelvo::backend
