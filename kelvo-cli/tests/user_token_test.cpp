// The user token of a run, refreshed at a fake backend and through fake
// management endpoints on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "kelvo/cli/user_token.hpp"
#include "kelvo/client/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::cli {
namespace {

namespace asio = boost::asio;
using client::RelayEntry;

// Runs one coroutine to completion on a fresh io_context. With use_future, get() rethrows anything
// the coroutine threw, which NeedsAConfiguredToken relies on.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Built once and shared by every relay server. Its sha256_hex is the fingerprint pinned in each
// management endpoint by relays_at.
const test::TestCert& relay_cert() {
  static const test::TestCert c = test::make_cert();
  return c;
}
// A separate certificate for backend.test, the host in every backend URL here. DirectRoute::SetUp
// installs it as the only trusted certificate.
const test::TestCert& backend_cert() {
  static const test::TestCert c = [] {
    test::CertOptions options;
    options.common_name = "backend.test";
    options.dns_names = {"backend.test"};
    return test::make_cert(options);
  }();
  return c;
}

constexpr std::string_view CONFIGURED = "configured-token-5f2a";
constexpr std::string_view FRESH = "fresh-token-9c41";

// The JSON body both kinds of fake server return. expires_at is absolute Unix seconds: issued(100)
// lies 100 seconds ahead of now and issued(-50) lies 50 seconds in the past.
std::string issued(std::int64_t expires_in) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return fmt::format(R"({{"token":"{}","expires_at":{},"user_id":"u-7","region":"eu"}})", FRESH,
                     std::max<std::int64_t>(0, now + expires_in));
}

std::vector<RelayEntry> relays_at(std::vector<std::uint16_t> ports) {
  std::vector<RelayEntry> relays(1 + ports.size());
  relays[0].id = "no-mgmt";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    relays[i + 1].id = fmt::format("r{}", ports[i]);
    relays[i + 1].mgmt_endpoints = {
        {asio::ip::make_address("127.0.0.1"), ports[i], std::nullopt, relay_cert().sha256_hex}};
  }
  return relays;
}

// Resolves backend.test to loopback at the given port, so the https URLs reach the local fake
// server.
std::vector<client::ResolvePin> pin_to(std::uint16_t port) {
  return {client::ResolvePin{"backend.test", {asio::ip::address_v4::loopback(), port}}};
}

std::string token(std::string_view t) { return std::string(t); }

TEST(ObtainUserToken, NeedsAConfiguredToken) {
  test::HttpServer relay(relay_cert(), [](const test::HttpRequest&) { return test::reply("200 OK", issued(100)); });
  try {
    // With no configured token the call throws before it contacts anything, which the zero
    // connection count below confirms.
    run(obtain_user_token(relays_at({relay.port()}), {}, std::nullopt, std::nullopt));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"the config file must contain a user_token"});
  }
  EXPECT_EQ(relay.record().snapshot().connections, 0);
}

TEST(ObtainUserToken, ThroughManagementEndpoints) {
  struct Case {
    test::HttpAction answer;
    std::string result;
    std::string line;
  };
  const Case cases[] = {
      {test::reply("200 OK", issued(100)), token(FRESH),
       "INFO kelvo_cli: Refreshed user_token for user_id=u-7 region=eu expires_in={}s"},
      {test::reply("200 OK", issued(-50)), token(FRESH),
       "INFO kelvo_cli: Refreshed user_token for user_id=u-7 region=eu expires_in=0s"},
      {test::reply("401 Unauthorized", "expired token", "text/plain"), token(CONFIGURED),
       "WARN kelvo_cli: refresh-token failed (refresh-token returned 401: expired token); using statically "
       "embedded user_token as-is"},
  };
  for (const Case& c : cases) {
    // The answer is captured by reference, so it must be a case that outlives the server.
    test::HttpServer relay(relay_cert(), [&](const test::HttpRequest&) { return c.answer; });
    test::LogCapture log;
    std::optional<std::string> configured{std::string(CONFIGURED)};
    // A 200 reply gives the fresh token. A 401 reply leaves the configured token in place, with a
    // single WARN line instead of an error.
    EXPECT_EQ(run(obtain_user_token(relays_at({relay.port()}), {}, configured, std::nullopt)), c.result);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the first case has a placeholder. Its expiry, 100 seconds ahead, prints as 99 if the
    // clock passes a second boundary during the call. The past expiry of the second case prints as
    // 0s rather than a negative count.
    if (c.line.find("{}") != std::string::npos) {
      // 100 seconds ahead, give or take the clock's movement during the call.
      EXPECT_TRUE(lines[0] == fmt::format(fmt::runtime(c.line), 100) || lines[0] == fmt::format(fmt::runtime(c.line), 99))
          << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(ObtainUserToken, NoManagementEndpointKeepsTheToken) {
  test::LogCapture log;
  // An empty configured token still counts as configured: it is returned unchanged, with one INFO
  // line that gives the reason.
  std::optional<std::string> configured{""};
  EXPECT_EQ(run(obtain_user_token(relays_at({}), {}, configured, std::nullopt)), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO kelvo_cli: No mgmt endpoints for refresh (BackendClient: no relay in the supplied "
                             "list has any mgmt endpoint); using statically embedded user_token as-is"});
}

class DirectRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // When no mount namespace can be made, each DirectRoute test is skipped instead of failed.
    if (!test::trust_only_in_own_namespace(backend_cert().cert_pem)) {
      GTEST_SKIP() << "needs the right to make a mount namespace";
    }
  }
};

TEST_F(DirectRoute, BackendUrlChoosesTheDirectRouteOnly) {
  test::HttpServer relay(relay_cert(), [](const test::HttpRequest&) { return test::reply("200 OK", issued(100)); });
  test::HttpServer backend(backend_cert(), [](const test::HttpRequest&) { return test::reply("201 Created", issued(100)); });
  std::optional<std::string> configured{std::string(CONFIGURED)};
  std::string url = fmt::format("https://backend.test:{}/", backend.port());
  {
    test::LogCapture log;
    // With a backend URL only the backend is asked. A 201 reply counts as success, and the relay
    // must see no connection.
    EXPECT_EQ(run(obtain_user_token(relays_at({relay.port()}), pin_to(backend.port()), configured, url)), FRESH);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("INFO kelvo_cli: Refreshed user_token for user_id=u-7 region=eu"));
    ASSERT_EQ(backend.record().snapshot().requests.size(), 1u);
    // The refresh request goes to /v2/auth/refresh-token, joined to the URL's root despite its
    // trailing slash.
    EXPECT_EQ(backend.record().snapshot().requests[0].target, "/v2/auth/refresh-token");
  }
  {
    // An unreachable backend: one WARN line, the configured token, and no
    // falling back to the management endpoints.
    std::uint16_t closed = test::closed_loopback_port();
    test::LogCapture log;
    // Given without a trailing slash, this URL appears in the WARN line joined with the path.
    std::string dead = fmt::format("https://backend.test:{}", closed);
    EXPECT_EQ(run(obtain_user_token(relays_at({relay.port()}), pin_to(closed), configured, dead)), CONFIGURED);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "WARN kelvo_cli: direct refresh-token failed (POST {}/v2/auth/refresh-token); using "
                               "embedded user_token as-is",
                               dead)});
  }
  // Across both blocks, the failed backend call included, the relay never received a connection.
  EXPECT_EQ(relay.record().snapshot().connections, 0);
}

// Every path that handles a token, at DEBUG: neither the configured token
// nor the fresh one may appear in any line.
TEST_F(DirectRoute, TokensNeverReachTheLog) {
  test::HttpServer good_relay(relay_cert(), [](const test::HttpRequest& request) {
    // Burn reports get their own reply at this path, and every other request gets a fresh token.
    if (request.target == "/v2/relays/burn-report") {
      return test::reply("200 OK", R"({"counted":true,"burn_count":1,"retired":false})");
    }
    return test::reply("200 OK", issued(100));
  });
  test::HttpServer bad_relay(relay_cert(), [](const test::HttpRequest&) {
    return test::reply("400 Bad Request", "rejected");
  });
  test::HttpServer backend(backend_cert(), [](const test::HttpRequest&) { return test::reply("200 OK", issued(100)); });
  test::HttpServer bad_backend(backend_cert(), [](const test::HttpRequest&) { return test::reply("403 Forbidden", "no"); });
  std::optional<std::string> configured{std::string(CONFIGURED)};

  test::LogCapture log;
  // Four refresh paths follow: relay success, relay rejection, backend success and backend
  // rejection. Only the first result is kept.
  auto fresh = run(obtain_user_token(relays_at({good_relay.port()}), {}, configured, std::nullopt));
  run(obtain_user_token(relays_at({bad_relay.port()}), {}, configured, std::nullopt));
  run(obtain_user_token({}, pin_to(backend.port()), configured, fmt::format("https://backend.test:{}", backend.port())));
  run(obtain_user_token({}, pin_to(bad_backend.port()), configured,
                        fmt::format("https://backend.test:{}", bad_backend.port())));
  // Burn reports with both tokens go to a relay that accepts them and to one that rejects them.
  for (std::uint16_t port : {good_relay.port(), bad_relay.port()}) {
    auto backend_client = std::make_shared<const client::BackendClient>(relays_at({port}));
    run(client::burn_report(backend_client, fresh, "relay-1", "connect failed"));
    run(client::burn_report(backend_client, token(CONFIGURED), "relay-2", std::nullopt));
  }
  EXPECT_EQ(fresh, FRESH);
  std::string text = log.text();
  // At least eight lines ensure that the token searches below run over real output, not an empty
  // log.
  EXPECT_GE(log.lines().size(), 8u) << text;
  EXPECT_EQ(text.find(CONFIGURED), std::string::npos) << text;
  EXPECT_EQ(text.find(FRESH), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo::cli
