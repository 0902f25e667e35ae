/*
 * Produces the user token a run uses. The configured token is required and is registered for
 * redaction at once. It is then offered for refresh by one route only: directly at the backend URL
 * when one is configured, otherwise through the relays' management endpoints. Each route turns any
 * failure into a log line and an empty result, so the caller falls back to the configured token
 * unchanged, and only a missing token is an error. A refreshed token is registered for redaction
 * before log_user_token reports its user, region and remaining lifetime.
 */
#include "kelvo/backend/user_token.hpp"

#include <fmt/format.h>

#include <chrono>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"

namespace kelvo::backend {

namespace {

constexpr const char* TARGET = "kelvo_cli";

// The refreshed token, or nothing after the fallback's log line.
boost::asio::awaitable<std::optional<IssuedToken>> refresh_direct(
    const std::vector<ResolvePin>& pins, const std::string& token, const std::string& backend_url) {
  // Catches everything, so failing to build the client, to reach the backend or to read its reply
  // all end in the same fallback.
  try {
    auto http = build_backend_http_client(pins);
    // Trailing slashes go first so the request path is appended to a bare base.
    const std::string base_url = trim_base_url(backend_url);
    co_return co_await refresh_token_direct(http, base_url, token);
  } catch (...) {
    KLOG_WARN(TARGET, fmt::format("direct refresh-token failed ({}); using embedded user_token as-is",
                                  current_error().message()));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<IssuedToken>> refresh_through_relays(
    const std::vector<RelayEntry>& relays, const std::string& token) {
  // Kept in an optional so that a relay list without any management endpoint, which the
  // constructor rejects, is logged at INFO and kept apart from a failed request.
  std::optional<BackendClient> backend;
  try {
    backend.emplace(relays);
  } catch (const Error& e) {
    KLOG_INFO(TARGET, fmt::format("No mgmt endpoints for refresh ({}); using statically embedded user_token as-is",
                                  e.message()));
    co_return std::nullopt;
  }
  try {
    co_return co_await refresh_token_mgmt(*backend, token);
  } catch (...) {
    KLOG_WARN(TARGET, fmt::format("refresh-token failed ({}); using statically embedded user_token as-is",
                                  current_error().message()));
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::string> obtain_user_token(const std::vector<RelayEntry>& relays,
                                                      const std::vector<ResolvePin>& pins,
                                                      const std::optional<std::string>& user_token,
                                                      const std::optional<std::string>& backend_url) {
  if (!user_token) throw Error("the config file must contain a user_token");
  // A server may echo the token back; no log line shows it.
  log::redact(*user_token);
  // With a backend URL the direct route is the only one tried.
  std::optional<IssuedToken> issued;
  if (backend_url) {
    issued = co_await refresh_direct(pins, *user_token, *backend_url);
  } else {
    issued = co_await refresh_through_relays(relays, *user_token);
  }
  if (!issued) co_return *user_token;
  log::redact(issued->token);
  log_user_token(*issued, "Refreshed");
  co_return std::move(issued->token);
}

void log_user_token(const IssuedToken& token, std::string_view source) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch counts as 0 rather than as a negative time.
  std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::uint64_t now_secs = static_cast<std::uint64_t>(now);
  // Seconds left, or 0 once expired: expires_at 1700000000 read at 1699999400 gives 600.
  std::uint64_t expires_in = token.expires_at > now_secs ? token.expires_at - now_secs : 0;
  // User id and region come from the server, so they pass through log::outside_text before
  // reaching the line.
  KLOG_INFO(TARGET, fmt::format("{} user_token for user_id={} region={} expires_in={}s", source,
                                log::outside_text(token.user_id), log::outside_text(token.region), expires_in));
}

}  // namespace kelvo::backend
