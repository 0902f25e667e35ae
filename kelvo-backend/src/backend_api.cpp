// The backend API as the client uses it, on both routes:
//   POST /v2/session/init        direct only; 2xx
//   POST /v2/auth/refresh-token  direct (2xx) or management endpoints (200)
//   POST /v2/relays/burn-report  management endpoints only; 200
// The user token travels in the body only, and no log line carries it; the
// reply texts that errors carry are bounded outside text.
#include <fmt/format.h>

#include "http_text.hpp"
#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::backend {

namespace {

constexpr const char* CONNECTION_TARGET = "kelvo_client::connection";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }
bool read_on_success(std::uint16_t status) { return is_success(status); }
bool read_always(std::uint16_t) { return true; }

template <class T>
std::vector<std::uint8_t> json_bytes(const T& record) {
  std::string text = json::to_json(record);
  return {text.begin(), text.end()};
}

// The reply to a POST of `body` to `url`; a failure before the reply head
// comes out wrapped in "POST {url}".
asio::awaitable<HttpReply> post(BackendHttpClient& client, const std::string& url, const std::string& body,
                                bool (*read_body)(std::uint16_t)) {
  std::optional<Error> failure;
  try {
    co_return co_await client.post_json(url, body, read_body);
  } catch (...) {
    failure = current_error();
  }
  throw std::move(*failure).context("POST " + url);
}

// The reply body as a record; a missing or unreadable body fails the read.
template <class T>
T read_reply(const HttpReply& reply) {
  if (reply.body_error) throw *reply.body_error;
  return json::read<T>(std::span<const std::uint8_t>(reply.body));
}

// A management endpoint's reply to `what` (status exactly 200), or the
// "{what} returned {}: {}" / "{what} response parse: {}" error.
template <class T>
T read_mgmt_reply(std::string_view what, const MgmtResponse& response) {
  if (response.status != 200) {
    throw Error(fmt::format("{} returned {}: {}", what, response.status,
                            log::outside_text(utf8_lossy(response.body))));
  }
  try {
    return json::read<T>(std::span<const std::uint8_t>(response.body));
  } catch (const Error& e) {
    throw Error(fmt::format("{} response parse: {}", what, e.message()));
  }
}

}  // namespace

std::string trim_base_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

asio::awaitable<SessionInitWire> session_init(BackendHttpClient& client, std::string_view base_url,
                                              std::string_view desired_region) {
  const std::string body = json::to_json(SessionInitRequest{desired_region});
  const std::string url = fmt::format("{}/v2/session/init", base_url);
  HttpReply reply = co_await post(client, url, body, read_on_success);
  if (!is_success(reply.status)) {
    throw Error(fmt::format("backend /v2/session/init returned {} (region={})",
                            status_text(reply.status), desired_region));
  }
  co_return with_context("decode /v2/session/init JSON",
                         [&] { return read_reply<SessionInitWire>(reply); });
}

asio::awaitable<IssuedToken> refresh_token_direct(BackendHttpClient& client,
                                                  std::string_view base_url,
                                                  std::string_view token) {
  const std::string body = json::to_json(RefreshTokenRequest{token});
  const std::string url = fmt::format("{}/v2/auth/refresh-token", base_url);
  HttpReply reply = co_await post(client, url, body, read_always);
  if (!is_success(reply.status)) {
    std::string text = reply.body_error ? "" : log::outside_text(decode_body_text(reply.body, reply.content_type));
    throw Error(fmt::format("refresh-token returned {}: {}", status_text(reply.status), text));
  }
  co_return with_context("decode /v2/auth/refresh-token JSON",
                         [&] { return read_reply<IssuedToken>(reply); });
}

asio::awaitable<IssuedToken> refresh_token_mgmt(const BackendClient& client,
                                                std::string_view token) {
  auto body = json_bytes(RefreshTokenRequest{token});
  MgmtResponse response = co_await client.post_json("/v2/auth/refresh-token", body);
  co_return read_mgmt_reply<IssuedToken>("refresh-token", response);
}

asio::awaitable<void> burn_report(std::shared_ptr<const BackendClient> client, std::string token,
                                  std::string relay_id, std::optional<std::string> reason) {
  try {
    auto body = json_bytes(BurnReportRequest{token, relay_id, reason});
    MgmtResponse response = co_await client->post_json("/v2/relays/burn-report", body);
    auto result = read_mgmt_reply<BurnReportResult>("burn-report", response);
    KLOG_INFO(CONNECTION_TARGET, "burn-report sent", log::field("relay_id", log::outside_quoted(relay_id)),
              log::field("counted", result.counted), log::field("burn_count", result.burn_count),
              log::field("retired", result.retired));
  } catch (...) {
    KLOG_DEBUG(CONNECTION_TARGET, fmt::format("burn-report failed: {}", current_error().message()),
               log::field("relay_id", log::outside_quoted(relay_id)));
  }
}

}  // namespace kelvo::backend
