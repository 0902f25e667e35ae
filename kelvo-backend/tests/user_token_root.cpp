// The user token of a run on the direct route, at a fake HTTPS backend trusted
// only inside this test's own mount namespace, and the log kept free of tokens.
#include <gtest/gtest.h>

#include "kelvo/common/runtime.hpp"
#include "user_token_fixture.hpp"

namespace kelvo::backend {
namespace {

using namespace user_token_testing;

// Tests of the direct route. Each test is skipped, not failed, when the backend certificate cannot
// be trusted inside a mount namespace of the test's own.
class DirectRoute : public ::testing::Test {
 protected:
  Runtime runtime_{1};  // its blocking threads carry the direct transfers

  void SetUp() override {
    // A false result means the namespace could not be made, so GTEST_SKIP ends the test before any
    // server starts.
    if (!test_support::trust_only_in_own_namespace(test_support::backend_cert().cert_pem)) {
      GTEST_SKIP() << "needs the right to make a mount namespace";
    }
  }
};

// Once a backend URL is given, the relay is never contacted, whether the backend answers or is
// unreachable. Both blocks below share one relay whose connection count is checked at the end.
TEST_F(DirectRoute, BackendUrlChoosesTheDirectRouteOnly) {
  test_support::HttpServer relay(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", issued(100)); });
  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::reply("201 Created", issued(100)); });
  std::optional<std::string> configured{std::string(CONFIGURED)};
  std::string url = fmt::format("https://backend.test:{}/", backend.port());
  {
    test_support::LogCapture log;
    // A 201 reply still counts as success: FRESH comes back and exactly one INFO line names
    // user_id u-7 and region eu.
    EXPECT_EQ(run(obtain_user_token(relays_at({relay.port()}), pin_to(backend.port()), configured, url)), FRESH);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("INFO kelvo_cli: Refreshed user_token for user_id=u-7 region=eu"));
    ASSERT_EQ(backend.record().snapshot().requests.size(), 1u);
    // The URL ends in "/", yet the request target is exactly "/v2/auth/refresh-token", without a
    // doubled slash.
    EXPECT_EQ(backend.record().snapshot().requests[0].target, "/v2/auth/refresh-token");
  }
  {
    // An unreachable backend: one WARN line, the configured token, and no
    // falling back to the management endpoints.
    std::uint16_t closed = test_support::closed_loopback_port();
    test_support::LogCapture log;
    // Written without a trailing slash, so the warning line below shows the URL and the path
    // joined as given.
    std::string dead = fmt::format("https://backend.test:{}", closed);
    // pin_to(closed) points backend.test at a loopback port with nothing listening, so the
    // connection fails and the configured token is returned.
    EXPECT_EQ(run(obtain_user_token(relays_at({relay.port()}), pin_to(closed), configured, dead)), CONFIGURED);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "WARN kelvo_cli: direct refresh-token failed (POST {}/v2/auth/refresh-token); using "
                               "embedded user_token as-is",
                               dead)});
  }
  // Zero connections across both blocks: even a failed direct refresh did not fall back to the
  // management endpoint.
  EXPECT_EQ(relay.record().snapshot().connections, 0);
}

// Every path that handles a token, at DEBUG: neither the configured token
// nor the fresh one may appear in any line.
TEST_F(DirectRoute, TokensNeverReachTheLog) {
  // Answers a burn report with a counted result and any other request with a fresh token, so both
  // the refresh path and the burn_report path succeed on it.
  test_support::HttpServer good_relay(test_support::relay_cert(), [](const test_support::HttpRequest& request) {
    if (request.target == "/v2/relays/burn-report") {
      return test_support::reply("200 OK", R"({"counted":true,"burn_count":1,"retired":false})");
    }
    return test_support::reply("200 OK", issued(100));
  });
  // Rejects every request with 400, exercising the failure paths and their log lines.
  test_support::HttpServer bad_relay(test_support::relay_cert(), [](const test_support::HttpRequest&) {
    return test_support::reply("400 Bad Request", "rejected");
  });
  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", issued(100)); });
  test_support::HttpServer bad_backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::reply("403 Forbidden", "no"); });
  std::optional<std::string> configured{std::string(CONFIGURED)};

  test_support::LogCapture log;
  // Four refreshes in turn: relay success, relay failure, direct success, direct failure. Each
  // token-handling outcome writes at least one line that must not contain a token.
  auto fresh = run(obtain_user_token(relays_at({good_relay.port()}), {}, configured, std::nullopt));
  run(obtain_user_token(relays_at({bad_relay.port()}), {}, configured, std::nullopt));
  run(obtain_user_token({}, pin_to(backend.port()), configured, fmt::format("https://backend.test:{}", backend.port())));
  run(obtain_user_token({}, pin_to(bad_backend.port()), configured,
                        fmt::format("https://backend.test:{}", bad_backend.port())));
  // Each relay gets one burn report carrying the fresh token and one carrying the configured
  // token, whether that relay succeeds or fails.
  for (std::uint16_t port : {good_relay.port(), bad_relay.port()}) {
    auto backend_client = std::make_shared<const BackendClient>(relays_at({port}));
    run(burn_report(backend_client, fresh, "relay-1", "connect failed"));
    run(burn_report(backend_client, token(CONFIGURED), "relay-2", std::nullopt));
  }
  EXPECT_EQ(fresh, FRESH);
  std::string text = log.text();
  // At least eight lines proves the paths above did log. The two find checks then search the whole
  // captured text for either token.
  EXPECT_GE(log.lines().size(), 8u) << text;
  EXPECT_EQ(text.find(CONFIGURED), std::string::npos) << text;
  EXPECT_EQ(text.find(FRESH), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo::backend
