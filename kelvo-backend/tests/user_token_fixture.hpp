// Shared by the user-token tests: loopback relays and backend, and the texts
// they answer with.
#pragma once

#include <fmt/format.h>

#include <chrono>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/backend/user_token.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::backend {
namespace user_token_testing {

namespace asio = boost::asio;

// Drives the coroutine to completion on a temporary AsyncRunner and returns its value, so each
// test call blocks until the token logic has finished.
template <class T>
T run(asio::awaitable<T> task) {
  return test_support::AsyncRunner().run(std::move(task));
}

constexpr std::string_view CONFIGURED = "configured-token-5f2a";
constexpr std::string_view FRESH = "fresh-token-9c41";

// The reply body of a successful refresh: the FRESH token with expires_at set expires_in seconds
// from now and clamped at 0. For example, issued(-50) gives an expires_at 50 seconds in the past,
// which the tests expect logged as expires_in=0s.
inline std::string issued(std::int64_t expires_in) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return fmt::format(R"({{"token":"{}","expires_at":{},"user_id":"u-7","region":"eu"}})", FRESH,
                     std::max<std::int64_t>(0, now + expires_in));
}

inline std::vector<RelayEntry> relays_at(std::vector<std::uint16_t> ports) {
  std::vector<RelayEntry> relays(1 + ports.size());
  relays[0].id = "no-mgmt";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    relays[i + 1].id = fmt::format("r{}", ports[i]);
    relays[i + 1].mgmt_endpoints = {
        {asio::ip::make_address("127.0.0.1"), ports[i], std::nullopt, test_support::relay_cert().sha256_hex}};
  }
  return relays;
}

// Resolves backend.test to loopback at `port`, so an HTTPS URL naming backend.test reaches a local
// server.
inline std::vector<ResolvePin> pin_to(std::uint16_t port) {
  return {ResolvePin{"backend.test", {asio::ip::address_v4::loopback(), port}}};
}

inline std::string token(std::string_view t) { return std::string(t); }

}  // namespace user_token_testing
}  // namespace kelvo::backend
