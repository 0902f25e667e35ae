// The backend API over management endpoints (token refresh, burn report),
// and the texts both routes share.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "backend_test_util.hpp"
#include "kelvo/test_support/refusal.hpp"
#include "http_text.hpp"
#include "text_encoding.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::backend {
namespace {

using test_support::refusal_of;
using namespace backend_testing;

// The reply a successful refresh reads, with the four fields the IssuedToken comparisons below
// expect; a reply carrying only the token field is refused by the parser.
constexpr std::string_view ISSUED = R"({"token":"new","expires_at":1700000000,"user_id":"u1","region":"eu"})";

// Known codes get their reason phrase. Any code without one, even inside an assigned class such as
// 299 or 444, gets the placeholder rather than a guess.
TEST(BackendText, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(201), "201 Created");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(444), "444 <unknown status code>");
}

// Every trailing slash goes, not just one, so a base made only of slashes becomes empty.
TEST(BackendText, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(trim_base_url("https://b.example"), "https://b.example");
  EXPECT_EQ(trim_base_url("https://b.example/"), "https://b.example");
  EXPECT_EQ(trim_base_url("https://b.example/api//"), "https://b.example/api");
  EXPECT_EQ(trim_base_url("///"), "");
}

// Without a charset parameter the body is read as UTF-8, each invalid sequence replaced. A charset
// naming a known label switches the decoder, quoted or bare, and an unknown name falls back to
// UTF-8.
TEST(BackendText, BodiesAsText) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "", "plain"},
      {"caf\xc3\xa9", "text/plain", "caf\xc3\xa9"},
      {"a\xff" "b", "application/json", "a\xef\xbf\xbd" "b"},
      // One replacement per longest valid start, as for any UTF-8 decoder.
      {"\xe2\x82" "x\xf0\x9f\x98", "", "\xef\xbf\xbd" "x\xef\xbf\xbd"},
      {"\xed\xa0\x80", "", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe9" "chec", "text/plain; charset=ISO-8859-1", "\xc3\xa9" "chec"},
      {"\xe9", "text/plain;charset=\"latin1\"", "\xc3\xa9"},
      {"caf\xc3\xa9", "text/plain; charset=UTF-8", "caf\xc3\xa9"},
      {"\xe9", "text/plain; charset=no-such-charset", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // The content type is streamed into the failure message so a broken case can be told apart.
    EXPECT_EQ(decode_body_text(bytes_of(c.body), c.content_type), c.text) << c.content_type;
  }
}

// Only the Encoding Standard's labels name a charset, each for one of its
// encodings; whatever else a server names, its body is read as UTF-8.
TEST(BackendText, CharsetsAreTheEncodingStandardsLabels) {
  struct Case {
    std::string label;
    std::optional<std::string_view> encoding;  // none: not a label
    std::string body;
    std::string text;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"utf-8", "UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\f Unicode-1-1-UTF-8\r\n", "UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      // ISO-8859-1 and US-ASCII are windows-1252, its unassigned bytes C1 controls.
      {"ISO-8859-1", "windows-1252", "\x80\x81\xe9", "\xe2\x82\xac\xc2\x81\xc3\xa9"},
      {"us-ascii", "windows-1252", "\x9f\xe9", "\xc5\xb8\xc3\xa9"},
      {" LATIN1\t", "windows-1252", "\xe9", "\xc3\xa9"},
      {"iso-8859-2", "ISO-8859-2", "\xb1", "\xc4\x85"},
      {"Logical", "ISO-8859-8-I", "\xe0", "\xd7\x90"},
      {"koi8-r", "KOI8-R", "\xc1", "\xd0\xb0"},
      {"koi8-ru", "KOI8-U", "\xc1", "\xd0\xb0"},
      {"x-mac-ukrainian", "x-mac-cyrillic", "\x80", "\xd0\x90"},
      {"tis-620", "windows-874", "\xa1", "\xe0\xb8\x81"},
      {"sjis", "Shift_JIS", "\x82\xa0", "\xe3\x81\x82"},
      {"ks_c_5601-1987", "EUC-KR", "\xb0\xa1", "\xea\xb0\x80"},
      {"GB2312", "GBK", "\xc4\xe3", "\xe4\xbd\xa0"},
      {"big5-hkscs", "Big5", "\xa4\xa4", "\xe4\xb8\xad"},
      {"csiso2022jp", "ISO-2022-JP", "\x1b$B0!\x1b(B", "\xe4\xba\x9c"},
      // UTF-16 without a byte order mark is little-endian; a lone surrogate,
      // and an odd byte at the end, are one U+FFFD each.
      {"utf-16", "UTF-16LE", std::string("a\0\x3d\xd8\x00\xde", 6), "a\xf0\x9f\x98\x80"},
      {"ucs-2", "UTF-16LE", std::string("\x00\xdc" "b\0" "c", 5), fffd + "b" + fffd},
      {"unicodeFFFE", "UTF-16BE", std::string("\0a\xd8\x00", 4), "a" + fffd},
      {"iso-2022-kr", "replacement", "abc", fffd},
      {"replacement", "replacement", "", ""},
      {"x-user-defined", "x-user-defined", "a\x80\xff", "a\xef\x9e\x80\xef\x9f\xbf"},
      // Names of other decoders, or none at all.
      {"UTF-7", std::nullopt, "+AOk-", "+AOk-"},
      {"CP037", std::nullopt, "\xc1", fffd},
      {"IBM037", std::nullopt, "\xc1", fffd},
      {"ISO-2022-JP-3", std::nullopt, "\x1b$(Q0!\x1b(B", "\x1b$(Q0!\x1b(B"},
      {"UTF-32", std::nullopt, std::string("a\0\0\0", 4), std::string("a\0\0\0", 4)},
      {"iso-8859-2//IGNORE", std::nullopt, "\xb1", fffd},
      {"../x", std::nullopt, "\xe9", fffd},
      {"latin 1", std::nullopt, "\xe9", fffd},
      {"lat\xc4\xb1n1", std::nullopt, "\xe9", fffd},  // only ASCII letters fold
      {"", std::nullopt, "\xe9", fffd},
  };
  for (const Case& c : cases) {
    // Each label is checked twice, as a lookup and as a quoted charset parameter, so a body
    // decoder that treats a label differently from encoding_for_label fails here.
    EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
    EXPECT_EQ(decode_body_text(bytes_of(c.body), "text/plain; charset=\"" + c.label + "\""), c.text) << c.label;
  }
}

// On the management route only 200 yields a token: a 201 carrying a valid token is still an error,
// unlike on the direct route. The error quotes the bare status number and the body decoded by its
// charset.
TEST(RefreshOverManagementEndpoints, StatusRules) {
  struct Case {
    test_support::HttpAction answer;
    std::string error;  // empty: the token is read
  };
  const Case cases[] = {
      {test_support::reply("200 OK", ISSUED), ""},
      {test_support::reply("201 Created", ISSUED), fmt::format("refresh-token returned 201: {}", ISSUED)},
      {test_support::reply("204 No Content", ""), "refresh-token returned 204: "},
      {test_support::reply("401 Unauthorized", "bad token", "text/plain"), "refresh-token returned 401: bad token"},
      {test_support::reply("403 Forbidden", "no\xff", "text/plain; charset=latin1"), "refresh-token returned 403: no\xef\xbf\xbd"},
      {test_support::reply("200 OK", R"({"token":"new"})"),
       "refresh-token response parse: " + refusal_of<IssuedToken>(R"({"token":"new"})")},
  };
  for (const Case& c : cases) {
    test_support::HttpServer server(test_support::relay_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    BackendClient client({relay_with("r", {mgmt_endpoint(server.port(), test_support::relay_cert())})});
    if (c.error.empty()) {
      // The old token holds a quote, a backslash and non-ASCII bytes. The request body must be
      // proper JSON: the first two are escaped and the UTF-8 bytes pass through as they are.
      IssuedToken token = run(refresh_token_mgmt(client, "old\"\\tok\xc3\xa9"));
      EXPECT_EQ(token, (IssuedToken{"new", 1700000000, "u1", "eu"}));
      auto requests = server.record().snapshot().requests;
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/v2/auth/refresh-token");
      EXPECT_EQ(requests[0].body, "{\"token\":\"old\\\"\\\\tok\xc3\xa9\"}");
    } else {
      // The chain has a single entry, so no context is wrapped around the route's own message.
      EXPECT_EQ(error_of(refresh_token_mgmt(client, "old")), std::vector<std::string>{c.error});
    }
  }
}

// Each server becomes its own relay with one management endpoint, and the relays may all share the
// name "r". The client is built as a shared const pointer because burn_report is called with one.
std::shared_ptr<const BackendClient> client_for(const std::vector<const test_support::HttpServer*>& servers) {
  std::vector<RelayEntry> relays;
  for (const auto* server : servers) {
    relays.push_back(relay_with("r", {mgmt_endpoint(server->port(), test_support::relay_cert())}));
  }
  return std::make_shared<const BackendClient>(std::move(relays));
}

// burn_report returns nothing to check, so each case is judged by the request it sent and the one
// log line it left. A counted report logs at INFO; anything else logs at DEBUG with the reason.
TEST(BurnReport, OutcomeIsOnlyLogged) {
  struct Case {
    test_support::HttpAction answer;
    std::optional<std::string> reason;
    std::string body;
    std::string line;
  };
  // Without a reason the body has no reason field at all. The reply may be an object or a
  // three-element array, 202 counts as a failure, and a reply missing retired is refused by the
  // parser.
  const Case cases[] = {
      {test_support::reply("200 OK", R"({"counted":true,"burn_count":3,"retired":false})"), "connect failed",
       R"({"token":"tok","relay_id":"relay-1","reason":"connect failed"})",
       R"(INFO kelvo_client::connection: burn-report sent relay_id="relay-1" counted=true burn_count=3 retired=false)"},
      {test_support::reply("200 OK", "[true,7,true]"), std::nullopt, R"({"token":"tok","relay_id":"relay-1"})",
       R"(INFO kelvo_client::connection: burn-report sent relay_id="relay-1" counted=true burn_count=7 retired=true)"},
      {test_support::reply("202 Accepted", "queued"), std::nullopt, R"({"token":"tok","relay_id":"relay-1"})",
       R"(DEBUG kelvo_client::connection: burn-report failed: burn-report returned 202: queued relay_id="relay-1")"},
      {test_support::reply("200 OK", R"({"counted":true,"burn_count":3})"), std::nullopt,
       R"({"token":"tok","relay_id":"relay-1"})",
       fmt::format(R"(DEBUG kelvo_client::connection: burn-report failed: burn-report response parse: {} relay_id="relay-1")",
                   refusal_of<BurnReportResult>(R"({"counted":true,"burn_count":3})"))},
  };
  for (const Case& c : cases) {
    test_support::HttpServer server(test_support::relay_cert(), [&](const test_support::HttpRequest&) { return c.answer; });
    test_support::LogCapture log;
    run(burn_report(client_for({&server}), "tok", "relay-1", c.reason));
    auto requests = server.record().snapshot().requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v2/relays/burn-report");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, c.body);
    // Exactly one line per report, so a second line of any kind fails the case.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(BurnReport, ReplyTextStaysOneBoundedLineWithoutTheToken) {
  // The run's user token, as the token step registers it.
  log::redact("tok-7c1e");
  const std::string forged = "x\n2026-01-01T00:00:00.000000Z  INFO kelvo_cli: Refreshed user_token for user_id=attacker";
  struct Case {
    test_support::HttpScript answer;
    int status;
    std::string shown;  // the reply text as the line shows it
  };
  // Three ways a reply body could spoil the line. A newline followed by text shaped like a log
  // line, plus a terminal escape, all come out escaped. 4 MiB of one byte is cut to 512, with
  // 4194304 − 512 = 4193792 reported as cut. An echo of the request shows its token as <redacted>.
  const Case cases[] = {
      {[&](const auto&) { return test_support::reply("500 Internal Server Error", forged + "\x1b[31m"); }, 500,
       "x\\n2026-01-01T00:00:00.000000Z  INFO kelvo_cli: Refreshed user_token for user_id=attacker\\u{1b}[31m"},
      {[](const auto&) { return test_support::reply("500 Internal Server Error", std::string(4 << 20, 'y')); }, 500,
       std::string(512, 'y') + "... (4193792 bytes cut)"},
      // A server that echoes the request.
      {[](const test_support::HttpRequest& request) { return test_support::reply("400 Bad Request", request.body); }, 400,
       R"({"token":"<redacted>","relay_id":"relay-1"})"},
  };
  for (const Case& c : cases) {
    test_support::HttpServer server(test_support::relay_cert(), c.answer);
    test_support::LogCapture log;
    // The token sent is the one registered above, so the echoed body must lose it before the line
    // is written.
    run(burn_report(client_for({&server}), "tok-7c1e", "relay-1", std::nullopt));
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               R"(DEBUG kelvo_client::connection: burn-report failed: burn-report returned {}: {} relay_id="relay-1")",
                               c.status, c.shown)});
  }
}

// Two reports run at once on one client. relay-1's body hits the first branch and relay-2's gets
// the 500. The second relay's endpoint is a closed port, so a report that draws it first goes on
// to the live server.
TEST(BurnReport, ReportsShareOneClientAndRunIndependently) {
  test_support::HttpServer server(test_support::relay_cert(), [](const test_support::HttpRequest& request) {
    bool first = request.body.find("relay-1") != std::string::npos;
    return first ? test_support::reply("200 OK", R"({"counted":true,"burn_count":1,"retired":false})")
                 : test_support::reply("500 Internal Server Error", "later");
  });
  std::uint16_t closed = test_support::closed_loopback_port();
  auto client = std::make_shared<const BackendClient>(std::vector<RelayEntry>{
      relay_with("a", {mgmt_endpoint(server.port(), test_support::relay_cert())}), relay_with("b", {mgmt_endpoint(closed, test_support::relay_cert())})});
  test_support::LogCapture log;
  {
    using namespace asio::experimental::awaitable_operators;
    // The && operator starts both reports together and returns once both have finished.
    run(burn_report(client, "tok", "relay-1", "x") && burn_report(client, "tok", "relay-2", std::nullopt));
  }
  std::vector<std::string> outcomes;
  // Only the outcome lines are kept. The client's line for the closed endpoint, when that endpoint
  // was drawn, names no burn-report and is dropped.
  for (const auto& line : log.lines()) {
    if (line.find("burn-report") != std::string::npos) outcomes.push_back(line);
  }
  // Sorted because the two reports finish in no fixed order.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          R"(DEBUG kelvo_client::connection: burn-report failed: burn-report returned 500: later relay_id="relay-2")",
                          R"(INFO kelvo_client::connection: burn-report sent relay_id="relay-1" counted=true burn_count=1 retired=false)"}));
}

// One stalled endpoint: the report waits out its attempt of roughly 8 seconds, then the client's
// timeout line is followed by the report's own failure.
TEST(BurnReport, EveryEndpointTimingOut) {
  test_support::HttpServer slow(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::stall(); });
  test_support::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  run(burn_report(client_for({&slow}), "tok", "relay-9", std::nullopt));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7900));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                fmt::format("DEBUG kelvo_client::backend_client: BackendClient: mgmt endpoint 127.0.0.1:{} timed out", slow.port()),
                R"(DEBUG kelvo_client::connection: burn-report failed: timeout relay_id="relay-9")"}));
}

// The management route dials its endpoints itself. With every proxy variable pointing at a tunnel
// to the same server, the request still arrives directly and the proxy records no target.
TEST(ManagementRoute, IgnoresProxyVariables) {
  test_support::HttpServer server(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", ISSUED); });
  test_support::ConnectProxy proxy(server.port());
  std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY"}) {
    setenv(name, proxy_url.c_str(), 1);
  }
  BackendClient client({relay_with("r", {mgmt_endpoint(server.port(), test_support::relay_cert())})});
  EXPECT_EQ(run(refresh_token_mgmt(client, "old")).token, "new");
  // Cleared right after the call so later tests in this process do not inherit the proxy settings.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY"}) unsetenv(name);
  EXPECT_TRUE(proxy.record().snapshot().targets.empty());
  EXPECT_EQ(server.record().snapshot().requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo::backend
