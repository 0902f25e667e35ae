// JSON posts through several real management endpoints on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "backend_test_util.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::backend {
namespace {

using namespace backend_testing;

// Posts one fixed JSON body to one fixed path, so each server can check exactly what arrived.
asio::awaitable<MgmtResponse> post(const BackendClient& client) {
  auto body = bytes_of(R"({"a":1})");
  co_return co_await client.post_json("/v2/path", body);
}

// The DEBUG line the client logs for an endpoint whose TCP connect failed. The port appears twice,
// once naming the endpoint and once in the error's context.
std::string failed_line(std::uint16_t port) {
  return fmt::format(
      "DEBUG kelvo_client::backend_client: BackendClient: mgmt endpoint 127.0.0.1:{0} failed: "
      "TCP connect 127.0.0.1:{0}",
      port);
}

// Construction fails unless some relay has a management endpoint, and an empty list fails too.
TEST(BackendClient, NeedsOneManagementEndpoint) {
  std::vector<RelayEntry> none = {relay_with("a", {}), relay_with("b", {})};
  try {
    BackendClient client(none);
    ADD_FAILURE() << "built";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"BackendClient: no relay in the supplied list has any mgmt endpoint"});
  }
  EXPECT_THROW(BackendClient(std::vector<RelayEntry>{}), Error);

  // Only the last relay has one: that endpoint alone is tried, and its
  // failure is the call's error as it stands.
  std::uint16_t closed = test_support::closed_loopback_port();
  test_support::LogCapture log;
  BackendClient client({relay_with("a", {}), relay_with("b", {}), relay_with("c", {mgmt_endpoint(closed, test_support::relay_cert())})});
  // The call's error is that endpoint's own two-entry chain, context first, and the log still
  // holds its failure line.
  EXPECT_EQ(error_of(post(client)),
            (std::vector<std::string>{fmt::format("TCP connect 127.0.0.1:{}", closed),
                                      "Connection refused (os error 111)"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{failed_line(closed)});
}

// A 500 is a response, not a failure. Whichever of the three endpoints is drawn first answers, the
// others see no request, and the total across the servers is one.
TEST(BackendClient, FirstResponseOfAnyStatusEndsTheLoop) {
  auto answer = [](const test_support::HttpRequest&) { return test_support::reply("500 Internal Server Error", "down"); };
  test_support::HttpServer a(test_support::relay_cert(), answer), b(test_support::relay_cert(), answer), c(test_support::relay_cert(), answer);
  BackendClient client({relay_with("r1", {mgmt_endpoint(a.port(), test_support::relay_cert()), mgmt_endpoint(b.port(), test_support::relay_cert())}),
                        relay_with("r2", {mgmt_endpoint(c.port(), test_support::relay_cert())})});
  MgmtResponse response = run(post(client));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(text_of(response.body), "down");
  std::size_t requests = 0;
  for (auto* server : {&a, &b, &c}) {
    auto record = server->record().snapshot();
    requests += record.requests.size();
    for (const auto& request : record.requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, "/v2/path");
      EXPECT_EQ(request.header("content-type"), "application/json");
      EXPECT_EQ(request.body, R"({"a":1})");
    }
  }
  EXPECT_EQ(requests, 1u);
}

TEST(BackendClient, EveryCallDrawsANewOrder) {
  std::vector<std::uint16_t> ports = {test_support::closed_loopback_port(), test_support::closed_loopback_port(),
                                      test_support::closed_loopback_port()};
  BackendClient client({relay_with("r1", {mgmt_endpoint(ports[0], test_support::relay_cert()), mgmt_endpoint(ports[1], test_support::relay_cert())}),
                        relay_with("r2", {}), relay_with("r3", {mgmt_endpoint(ports[2], test_support::relay_cert())})});
  std::set<std::vector<std::string>> orders;
  // All three ports are closed, so each call tries every endpoint and the log shows the order
  // used. Finding at least four distinct orders among the six possible shows that the order is
  // drawn again on each call rather than fixed at construction.
  for (int call = 0; call < 60; ++call) {
    test_support::LogCapture log;
    auto chain = error_of(post(client));
    auto lines = log.lines();
    // Every endpoint once; the error is the one tried last.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{failed_line(ports[0]), failed_line(ports[1]), failed_line(ports[2])}));
    // Ties the returned chain's first entry to the text of the last line logged.
    EXPECT_TRUE(lines.back().ends_with(chain.front())) << lines.back();
    orders.insert(lines);
  }
  // All six orders appear in 60 calls but with a chance of about 1e-4.
  EXPECT_GE(orders.size(), 4u);
}

// Both slow cases cost real 8-second attempts.
TEST(BackendClient, StalledEndpointsTimeOutOneAfterAnother) {
  test_support::HttpServer a(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::stall(); });
  test_support::HttpServer b(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::stall(); });
  BackendClient client({relay_with("r1", {mgmt_endpoint(a.port(), test_support::relay_cert())}),
                        relay_with("r2", {mgmt_endpoint(b.port(), test_support::relay_cert())})});
  test_support::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // The error is a bare timeout, with no endpoint context around it.
  EXPECT_EQ(error_of(post(client)), std::vector<std::string>{"timeout"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Each stalled endpoint costs its full attempt in turn, so two take at least about 16 seconds.
  // The 60-second limit catches attempts that never time out.
  EXPECT_GE(elapsed, std::chrono::milliseconds(15900));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  // Never two at once, and each abandoned exchange dropped its connection.
  for (auto* server : {&a, &b}) {
    // wait_until gives each server time to notice the dropped connection after the call has
    // returned.
    EXPECT_TRUE(server->record().wait_until([](const auto& r) { return r.connections == 1 && r.gone == 1; }));
  }
  auto lines = log.lines();
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{
                fmt::format("DEBUG kelvo_client::backend_client: BackendClient: mgmt endpoint 127.0.0.1:{} timed out", a.port()),
                fmt::format("DEBUG kelvo_client::backend_client: BackendClient: mgmt endpoint 127.0.0.1:{} timed out", b.port())}));
}

TEST(BackendClient, LastErrorIsTheLastEndpointTried) {
  test_support::HttpServer slow(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::stall(); });
  std::uint16_t closed = test_support::closed_loopback_port();
  BackendClient client({relay_with("r1", {mgmt_endpoint(slow.port(), test_support::relay_cert()), mgmt_endpoint(closed, test_support::relay_cert())})});
  test_support::LogCapture log;
  auto chain = error_of(post(client));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The order is random, so the expected error depends on which endpoint the log shows last.
  // Either the refused connect came last, or it came first and the stalled endpoint's timeout
  // ended the call.
  if (lines.back() == failed_line(closed)) {
    EXPECT_EQ(chain, (std::vector<std::string>{fmt::format("TCP connect 127.0.0.1:{}", closed),
                                               "Connection refused (os error 111)"}));
  } else {
    EXPECT_EQ(lines[0], failed_line(closed));
    EXPECT_EQ(chain, std::vector<std::string>{"timeout"});
  }
}

}  // namespace
}  // namespace kelvo::backend
