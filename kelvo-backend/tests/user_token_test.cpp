// The user token of a run, refreshed through fake management endpoints on
// loopback.
#include <gtest/gtest.h>

#include "user_token_fixture.hpp"

namespace kelvo::backend {
namespace {

using namespace user_token_testing;

// Without a configured token the call fails before any network step. The error chain holds this
// one message, and the relay records no connection.
TEST(ObtainUserToken, NeedsAConfiguredToken) {
  test_support::HttpServer relay(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", issued(100)); });
  try {
    run(obtain_user_token(relays_at({relay.port()}), {}, std::nullopt, std::nullopt));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"the config file must contain a user_token"});
  }
  EXPECT_EQ(relay.record().snapshot().connections, 0);
}

// Each case gives the relay's answer, the token expected back and the single expected log line. A
// "{}" in a line stands for the seconds left.
TEST(ObtainUserToken, ThroughManagementEndpoints) {
  struct Case {
    test_support::HttpAction answer;
    std::string result;
    std::string line;
  };
  const Case cases[] = {
      {test_support::reply("200 OK", issued(100)), token(FRESH),
       "INFO kelvo_cli: Refreshed user_token for user_id=u-7 region=eu expires_in={}s"},
      {test_support::reply("200 OK", issued(-50)), token(FRESH),
       "INFO kelvo_cli: Refreshed user_token for user_id=u-7 region=eu expires_in=0s"},
      {test_support::reply("401 Unauthorized", "expired token", "text/plain"), token(CONFIGURED),
       "WARN kelvo_cli: refresh-token failed (refresh-token returned 401: expired token); using statically "
       "embedded user_token as-is"},
  };
  for (const Case& c : cases) {
    // The handler captures `c` by reference; the server and the case both live only for this
    // iteration.
    test_support::HttpServer relay(test_support::relay_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    test_support::LogCapture log;
    std::optional<std::string> configured{std::string(CONFIGURED)};
    EXPECT_EQ(run(obtain_user_token(relays_at({relay.port()}), {}, configured, std::nullopt)), c.result);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the first case has a placeholder; the others are compared exactly.
    if (c.line.find("{}") != std::string::npos) {
      // 100 seconds ahead, give or take the clock's movement during the call.
      EXPECT_TRUE(lines[0] == fmt::format(fmt::runtime(c.line), 100) || lines[0] == fmt::format(fmt::runtime(c.line), 99))
          << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

// Text from the server reaches the log escaped, with token values replaced by "<redacted>". So
// neither a newline nor an escape sequence in a reply can start a line of its own, and no token is
// shown.
TEST(ObtainUserToken, ServerTextForgesNoLineAndShowsNoToken) {
  struct Case {
    test_support::HttpScript answer;
    std::string line;
  };
  const Case cases[] = {
      // A server that echoes the request.
      {[](const test_support::HttpRequest& request) { return test_support::reply("401 Unauthorized", request.body); },
       R"(WARN kelvo_cli: refresh-token failed (refresh-token returned 401: {"token":"<redacted>"}); using )"
       "statically embedded user_token as-is"},
      // A reply whose fields would start a line of their own, and carry the new token.
      {[](const test_support::HttpRequest&) {
         // user_id carries a newline, a fake log prefix and an ESC sequence, while token and
         // region both hold FRESH. The expected line shows the escapes spelled out and region as
         // <redacted>.
         return test_support::reply(
             "200 OK", fmt::format(R"({{"token":"{}","expires_at":0,"user_id":"u\n2026-01-01T00:00:00.000000Z  INFO )"
                                   R"(kelvo_cli: forged\u001b[0m","region":"{}"}})",
                                   FRESH, FRESH));
       },
       "INFO kelvo_cli: Refreshed user_token for user_id=u\\n2026-01-01T00:00:00.000000Z  INFO kelvo_cli: "
       "forged\\u{1b}[0m region=<redacted> expires_in=0s"},
  };
  for (const Case& c : cases) {
    test_support::HttpServer relay(test_support::relay_cert(), c.answer);
    test_support::LogCapture log;
    std::optional<std::string> configured{std::string(CONFIGURED)};
    run(obtain_user_token(relays_at({relay.port()}), {}, configured, std::nullopt));
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

// An empty configured token still counts as configured. With only the endpoint-less relay, the
// call returns "" and logs one INFO line instead of failing.
TEST(ObtainUserToken, NoManagementEndpointKeepsTheToken) {
  test_support::LogCapture log;
  std::optional<std::string> configured{""};
  EXPECT_EQ(run(obtain_user_token(relays_at({}), {}, configured, std::nullopt)), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO kelvo_cli: No mgmt endpoints for refresh (BackendClient: no relay in the supplied "
                             "list has any mgmt endpoint); using statically embedded user_token as-is"});
}

}  // namespace
}  // namespace kelvo::backend
