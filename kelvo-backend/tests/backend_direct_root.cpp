// The direct backend client against a fake HTTPS backend on loopback. The
// backend's certificate is trusted only inside this test's own mount
// namespace, where it stands in for the system's CA bundle.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include "backend_test_util.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/refusal.hpp"
#include "kelvo/test_support/cert.hpp"

namespace kelvo::backend {
namespace {

using test_support::refusal_of;
using namespace backend_testing;

// A session-init reply with the target server's key and no relays. A reply without target_server
// is refused in a later case.
constexpr std::string_view INIT_REPLY = R"({"target_server":{"public_key":"ab"},"relays":[]})";
constexpr std::string_view ISSUED = R"({"token":"new","expires_at":5,"user_id":"u1","region":"eu"})";
// Both spellings of each proxy variable. SetUp and TearDown clear them all, so settings from the
// environment or from one test cannot reach another.
const char* const PROXY_VARIABLES[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                       "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

class DirectBackend : public ::testing::Test {
 protected:
  Runtime runtime_{1};  // its blocking threads carry the transfers

  void SetUp() override {
    for (const char* name : PROXY_VARIABLES) unsetenv(name);
    // Without a private mount namespace the test certificate cannot be made trusted, so each test
    // here is skipped rather than failed.
    if (!test_support::trust_only_in_own_namespace(test_support::backend_cert().cert_pem)) {
      GTEST_SKIP() << "needs the right to make a mount namespace";
    }
  }
  void TearDown() override {
    for (const char* name : PROXY_VARIABLES) unsetenv(name);
  }

  // The backend's name pinned to the server's loopback port.
  static BackendHttpClient client_for(std::uint16_t port) {
    // Resolving backend.test to loopback keeps the URL's host name. The TLS server name, the
    // certificate check and the Host header all use backend.test, while the bytes go to the test
    // server.
    return build_backend_http_client(
        {ResolvePin{"backend.test", {asio::ip::address_v4::loopback(), port}}});
  }
  static std::string base(std::uint16_t port) { return fmt::format("https://backend.test:{}", port); }
};

TEST_F(DirectBackend, SessionInitThroughThePin) {
  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", INIT_REPLY); });
  auto client = client_for(backend.port());
  // Trailing slashes go before the path is added.
  std::string url = trim_base_url(base(backend.port()) + "//");
  SessionInitWire wire = run(session_init(client, url, "eu-west"));
  EXPECT_EQ(wire.target_server.public_key, "ab");
  EXPECT_TRUE(wire.relays.empty());

  auto record = backend.record().snapshot();
  ASSERT_EQ(record.requests.size(), 1u);
  const auto& request = record.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v2/session/init");
  EXPECT_EQ(request.body, R"({"target_server_region":"eu-west"})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Host carries the port because it is not the https default. No user agent and no authorization
  // header are sent.
  EXPECT_EQ(request.header("host"), fmt::format("backend.test:{}", backend.port()));
  EXPECT_EQ(request.header("user-agent"), "");
  EXPECT_EQ(request.header("authorization"), "");
  ASSERT_EQ(record.hellos.size(), 1u);
  // The TLS hello named backend.test, not the loopback address.
  EXPECT_EQ(record.hellos[0].server_name, "backend.test");
}

TEST_F(DirectBackend, SessionInitStatusRules) {
  struct Case {
    test_support::HttpAction answer;
    std::vector<std::string> chain;
  };
  // A non-2xx head promises a body that never comes: it must not be awaited.
  auto unread = [](std::string_view status) {
    return test_support::HttpAction{fmt::format("HTTP/1.1 {}\r\nContent-Length: 100\r\n\r\n", status),
                            test_support::HttpAction::End::HoldOpen};
  };
  // Any 2xx, even a 204 with no body, goes to the JSON decoder and fails there. Any other status
  // is reported with its reason phrase and the region, without the body.
  const Case cases[] = {
      {test_support::reply("204 No Content", ""),
       {"decode /v2/session/init JSON", refusal_of<SessionInitWire>("")}},
      {test_support::reply("200 OK", R"({"relays":[]})"),
       {"decode /v2/session/init JSON", refusal_of<SessionInitWire>(R"({"relays":[]})")}},
      {unread("503 Service Unavailable"), {"backend /v2/session/init returned 503 Service Unavailable (region=eu)"}},
      {unread("404 Not Found"), {"backend /v2/session/init returned 404 Not Found (region=eu)"}},
      {unread("599 Whatever"), {"backend /v2/session/init returned 599 <unknown status code> (region=eu)"}},
  };
  for (const Case& c : cases) {
    test_support::HttpServer backend(test_support::backend_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    auto client = client_for(backend.port());
    EXPECT_EQ(error_of(session_init(client, base(backend.port()), "eu")), c.chain);
  }
}

// The direct route takes any 2xx, 201 included, and reports other statuses with their reason
// phrase and the body decoded by its charset. In the 502 case the body is 7 bytes before the c's
// plus 600 c's, 607 in all. 512 raw bytes are kept (7 plus 505 c's), the other 95 are counted as
// cut, and the newline and escape byte are written as escapes.
TEST_F(DirectBackend, DirectRefreshStatusRules) {
  struct Case {
    test_support::HttpAction answer;
    std::vector<std::string> chain;  // empty: the token is read
  };
  const Case cases[] = {
      {test_support::reply("200 OK", ISSUED), {}},
      {test_support::reply("201 Created", ISSUED), {}},
      {test_support::reply("401 Unauthorized", "\xe9" "chec", "text/plain; charset=iso-8859-1"),
       {"refresh-token returned 401 Unauthorized: \xc3\xa9" "chec"}},
      {test_support::reply("500 Internal Server Error", "caf\xc3\xa9 \xff"), {"refresh-token returned 500 Internal Server Error: caf\xc3\xa9 \xef\xbf\xbd"}},
      // The reply's text goes into a log line: escaped and bounded.
      {test_support::reply("502 Bad Gateway", "a\nb\x1b[0m" + std::string(600, 'c')),
       {"refresh-token returned 502 Bad Gateway: a\\nb\\u{1b}[0m" + std::string(505, 'c') + "... (95 bytes cut)"}},
      {test_support::reply("200 OK", "[]"),
       {"decode /v2/auth/refresh-token JSON", refusal_of<IssuedToken>("[]")}},
  };
  for (const Case& c : cases) {
    test_support::HttpServer backend(test_support::backend_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    auto client = client_for(backend.port());
    if (c.chain.empty()) {
      EXPECT_EQ(run(refresh_token_direct(client, base(backend.port()), "old")), (IssuedToken{"new", 5, "u1", "eu"}));
      auto requests = backend.record().snapshot().requests;
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/v2/auth/refresh-token");
      EXPECT_EQ(requests[0].body, R"({"token":"old"})");
    } else {
      EXPECT_EQ(error_of(refresh_token_direct(client, base(backend.port()), "old")), c.chain);
    }
  }
}

// Each failure has two entries, with the POST and its full URL first. A certificate that does not
// match the pinned name fails before any request reaches the server. A base that is not a URL is
// only joined with the path.
TEST_F(DirectBackend, ConnectionFailuresCarryTheStep) {
  // Nothing listens; a certificate for another name; a malformed URL.
  std::uint16_t closed = test_support::closed_loopback_port();
  auto refused = client_for(closed);
  auto chain = error_of(session_init(refused, base(closed), "eu"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], fmt::format("POST https://backend.test:{}/v2/session/init", closed));

  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", ISSUED); });
  auto wrong_name = build_backend_http_client(
      {ResolvePin{"other.test", {asio::ip::address_v4::loopback(), backend.port()}}});
  std::string other = fmt::format("https://other.test:{}", backend.port());
  chain = error_of(refresh_token_direct(wrong_name, other, "old"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], fmt::format("POST {}/v2/auth/refresh-token", other));
  EXPECT_TRUE(backend.record().snapshot().requests.empty());

  auto any = build_backend_http_client({});
  chain = error_of(session_init(any, "not a url", "eu"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "POST not a url/v2/session/init");
}

TEST_F(DirectBackend, ProxyVariablesInEitherCase) {
  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", ISSUED); });
  test_support::ConnectProxy proxy(backend.port());
  std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", proxy_url}}, true},
      {{{"https_proxy", proxy_url}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      {{{"all_proxy", proxy_url}}, true},
      {{{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "backend.test"}}, false},
      {{{"HTTPS_PROXY", proxy_url}, {"no_proxy", "*"}}, false},
      {{{"HTTP_PROXY", proxy_url}}, false},  // an http:// proxy setting is not for https URLs
  };
  // The proxy's record spans all cases, so tunnels counts the CONNECTs expected so far and each
  // proxied case must add exactly one.
  std::size_t tunnels = 0;
  for (const Case& c : cases) {
    for (const char* name : PROXY_VARIABLES) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    auto client = client_for(backend.port());
    EXPECT_EQ(run(refresh_token_direct(client, base(backend.port()), "old")).token, "new");
    auto targets = proxy.record().snapshot().targets;
    if (c.proxied) {
      ++tunnels;
      ASSERT_EQ(targets.size(), tunnels) << c.env[0].first;
      EXPECT_EQ(targets.back(), fmt::format("backend.test:{}", backend.port()));
    } else {
      EXPECT_EQ(targets.size(), tunnels) << c.env[0].first;
    }
  }
}

// The most this process has held in memory so far.
std::size_t peak_resident_bytes() {
  // ru_maxrss is in kilobytes on Linux, hence the factor of 1024. Being a peak it never falls, so
  // a difference measures only growth.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// A reply body is bounded as on the management route: one that would not
// end fails at the bound, long before the request's timeout, and the process
// holds no more than the bound of it.
TEST_F(DirectBackend, ReplyBodiesStayWithinTheManagementRoutesBound) {
  // 64 KiB of filler, which the server sends again and again until the client stops reading.
  const std::string filler(64 * 1024, 'x');
  auto endless = [](std::string head, std::string repeated) {
    test_support::HttpAction answer{std::move(head), test_support::HttpAction::End::Cut};
    answer.repeat = std::move(repeated);
    return answer;
  };
  struct Case {
    test_support::HttpAction answer;
    std::vector<std::string> chain;
  };
  // A body with no length, a chunked body, and a declared length beyond the cap: each fails at the
  // 4194304-byte cap inside the decode step, not at the timeout.
  const Case endless_bodies[] = {
      {endless("HTTP/1.1 200 OK\r\n\r\n", filler),
       {"decode /v2/session/init JSON", "body exceeded 4194304 cap"}},
      {endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
               fmt::format("{:x}\r\n{}\r\n", filler.size(), filler)),
       {"decode /v2/session/init JSON", "body exceeded 4194304 cap"}},
      // A declared length beyond the bound is not read at all.
      {endless("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", filler),
       {"decode /v2/session/init JSON", "Content-Length 5000000000 exceeds cap 4194304"}},
  };
  const std::size_t before = peak_resident_bytes();
  for (const Case& c : endless_bodies) {
    test_support::HttpServer backend(test_support::backend_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    auto client = client_for(backend.port());
    EXPECT_EQ(error_of(session_init(client, base(backend.port()), "eu")), c.chain);
  }
  // All three cases together may raise the peak by less than 64 MiB, so no case held the endless
  // body in memory.
  EXPECT_LT(peak_resident_bytes() - before, std::size_t{64} << 20);

  // The bound itself is a body; one byte more is none.
  const std::string at_bound(MAX_RESPONSE_BYTES, 'c');
  // A body of exactly MAX_RESPONSE_BYTES is kept and shown through log::outside_text like any
  // reply text. One byte more and the body is dropped, leaving the status with empty text.
  const Case at_the_bound[] = {
      {test_support::reply("500 Internal Server Error", at_bound, "text/plain"),
       {"refresh-token returned 500 Internal Server Error: " + log::outside_text(at_bound)}},
      {{"HTTP/1.1 500 Internal Server Error\r\n\r\n" + at_bound + "c"},
       {"refresh-token returned 500 Internal Server Error: "}},
  };
  for (const Case& c : at_the_bound) {
    test_support::HttpServer backend(test_support::backend_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    auto client = client_for(backend.port());
    EXPECT_EQ(error_of(refresh_token_direct(client, base(backend.port()), "old")), c.chain);
  }
}

// The two slow cases cost the real 15 seconds each; ctest runs them side by side.
TEST_F(DirectBackend, NoReplyHeadTimesOut) {
  // The server never sends a head. The transfer's own limit of about 15 seconds ends the request,
  // and the error sits under the POST step.
  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) { return test_support::stall(); });
  auto client = client_for(backend.port());
  auto start = std::chrono::steady_clock::now();
  auto chain = error_of(session_init(client, base(backend.port()), "eu"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14900));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], fmt::format("POST https://backend.test:{}/v2/session/init", backend.port()));
  EXPECT_TRUE(chain[1].starts_with("Operation timed out after ")) << chain[1];
}

// The head arrives and promises 100 bytes, but only a few come while the connection stays open.
// The timeout then sits under the decode step, not the POST.
TEST_F(DirectBackend, BodyThatNeverEndsTimesOut) {
  test_support::HttpServer backend(test_support::backend_cert(), [](const test_support::HttpRequest&) {
    return test_support::HttpAction{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"target", test_support::HttpAction::End::HoldOpen};
  });
  auto client = client_for(backend.port());
  auto chain = error_of(session_init(client, base(backend.port()), "eu"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "decode /v2/session/init JSON");
  EXPECT_TRUE(chain[1].starts_with("Operation timed out after ")) << chain[1];
}

}  // namespace
}  // namespace kelvo::backend
