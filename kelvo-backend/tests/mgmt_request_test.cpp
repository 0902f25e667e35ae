// One exchange with a real pinned-TLS management endpoint on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backend_test_util.hpp"
#include "kelvo/test_support/cert.hpp"

namespace kelvo::backend {
namespace {

using namespace backend_testing;
using test_support::HttpAction;
using End = test_support::HttpAction::End;

asio::awaitable<MgmtResponse> post(const MgmtEndpoint& endpoint, std::string body = "{}") {
  auto bytes = bytes_of(body);
  co_return co_await mgmt_request(endpoint, "POST", "/v2/test", "application/json",
                                  std::span<const std::uint8_t>(bytes));
}

struct Shape {
  std::string name;
  HttpAction answer;
  std::optional<std::uint16_t> status;  // or the error below
  std::string body_or_error;
};

std::string big(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(MgmtRequest, ResponseShapes) {
  const std::size_t cap = MAX_RESPONSE_BYTES;
  const Shape shapes[] = {
      {"no content, orderly close", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, ""},
      {"zero length, connection kept open",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", End::HoldOpen}, 200, ""},
      {"bytes beyond the length are dropped",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"}, 200, "hello"},
      {"length compared without case, value trimmed",
       {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:   12 \r\n\r\nhello, world!!", End::HoldOpen}, 200,
       "hello, world"},
      {"a space before the colon is no length",
       {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nabcdef"}, 200, "abcdef"},
      {"first parsable length wins",
       {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\n123456789"}, 200,
       "12345"},
      {"chunked is returned raw",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 200,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"no redirect is followed",
       {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nbye"}, 301,
       "bye"},
      {"404 is a response", {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"}, 404, "no"},
      {"500 is a response", {"HTTP/1.1 500 Oops\r\n\r\nfailed"}, 500, "failed"},
      {"no reason phrase", {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok"},
      {"any code is taken", {"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok"}, 999, "ok"},
      {"signed code", {"HTTP/1.1 +200 OK\r\n\r\n"}, 200, ""},
      {"length at the cap", {"HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + big(cap)}, 200,
       big(cap)},
      {"body to the end at the cap", {"HTTP/1.1 200 OK\r\n\r\n" + big(cap)}, 200, big(cap)},

      {"closed before the head ended", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"},
       std::nullopt, "connection closed before response headers complete"},
      {"closed before any byte", {""}, std::nullopt,
       "connection closed before response headers complete"},
      {"head over the cap", {"HTTP/1.1 200 OK\r\nX: " + big(cap)}, std::nullopt,
       "response exceeded 4194304 bytes before headers ended"},
      {"terminator in the read that passes the cap",
       {"HTTP/1.1 200 OK\r\nX: " + big(cap - 20) + "\r\n\r\n"}, std::nullopt,
       "response exceeded 4194304 bytes before headers ended"},
      {"non-UTF-8 head", {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n"}, std::nullopt,
       "non-UTF8 in response headers"},
      {"two spaces before the code", {"HTTP/1.1  200 OK\r\n\r\n"}, std::nullopt,
       "non-numeric status code: "},
      {"code too large", {"HTTP/1.1 70000 Big\r\n\r\n"}, std::nullopt,
       "non-numeric status code: 70000"},
      {"no space in the status line", {"garbage\r\n\r\n"}, std::nullopt,
       "status line missing code: garbage"},
      {"length over the cap, nothing more read",
       {"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n", End::HoldOpen}, std::nullopt,
       "Content-Length 4194305 exceeds cap 4194304"},
      {"end of stream inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
       std::nullopt, "EOF mid-body: got 5 of 10 bytes"},
      {"body to the end over the cap", {"HTTP/1.1 200 OK\r\n\r\n" + big(cap + 1)}, std::nullopt,
       "body exceeded 4194304 cap"},
      {"cut without a close notification", {"HTTP/1.1 200 OK\r\n\r\npartial", End::Cut},
       std::nullopt, "stream truncated"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    test_support::HttpServer server(test_support::relay_cert(), [&](const test_support::HttpRequest&) { return shape.answer; });
    MgmtEndpoint endpoint = mgmt_endpoint(server.port(), test_support::relay_cert());
    if (shape.status) {
      MgmtResponse response = run(post(endpoint));
      EXPECT_EQ(response.status, *shape.status);
      EXPECT_TRUE(text_of(response.body) == shape.body_or_error)
          << "body of " << response.body.size() << " bytes";
    } else {
      EXPECT_EQ(error_of(post(endpoint)), std::vector<std::string>{shape.body_or_error});
    }
  }
}

TEST(MgmtRequest, SendsTheRequestAsWritten) {
  test_support::HttpServer server(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", "{}"); });
  MgmtEndpoint endpoint = mgmt_endpoint(server.port(), test_support::relay_cert());
  run(post(endpoint, R"({"token":"t"})"));
  auto record = server.record().snapshot();
  ASSERT_EQ(record.requests.size(), 1u);
  EXPECT_EQ(record.requests[0].head + "\r\n\r\n",
            text_of(build_request_head("POST", "/v2/test", fmt::format("127.0.0.1:{}", server.port()),
                                         "application/json", 13)));
  EXPECT_EQ(record.requests[0].body, R"({"token":"t"})");
  ASSERT_EQ(record.hellos.size(), 1u);
  EXPECT_EQ(record.hellos[0].alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(record.hellos[0].server_name, "");
}

TEST(MgmtRequest, HostAndServerName) {
  struct Case {
    bool v6;
    std::optional<std::string> sni;
    std::string host_format;  // {} is the port
    std::string server_name;  // as sent in the ClientHello
  };
  const Case cases[] = {
      {false, std::nullopt, "127.0.0.1:{}", ""},
      {true, std::nullopt, "[::1]:{}", ""},
      {false, "mgmt.example", "127.0.0.1:{}", "mgmt.example"},
      {true, "mgmt.example", "[::1]:{}", "mgmt.example"},
  };
  for (const Case& c : cases) {
    test_support::HttpServer server(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", "{}"); },
                            c.v6);
    MgmtEndpoint endpoint = mgmt_endpoint(server.port(), test_support::relay_cert(), c.v6 ? "::1" : "127.0.0.1");
    endpoint.sni = c.sni;
    run(post(endpoint));
    auto record = server.record().snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    EXPECT_EQ(record.requests[0].header("host"), fmt::format(fmt::runtime(c.host_format), server.port()));
    ASSERT_EQ(record.hellos.size(), 1u);
    EXPECT_EQ(record.hellos[0].server_name, c.server_name);
  }
}

TEST(MgmtRequest, ConnectionErrors) {
  test_support::HttpServer server(test_support::relay_cert(), [](const test_support::HttpRequest&) { return test_support::reply("200 OK", "{}"); });
  std::string addr = fmt::format("127.0.0.1:{}", server.port());

  MgmtEndpoint bad_hash = mgmt_endpoint(server.port(), test_support::relay_cert());
  bad_hash.cert_hash = "abc";
  EXPECT_EQ(error_of(post(bad_hash)),
            std::vector<std::string>{"invalid mgmt cert_hash: invalid TLS config: expected 64 hex chars, got 3"});
  EXPECT_EQ(server.record().snapshot().connections, 0);

  MgmtEndpoint empty_sni = mgmt_endpoint(server.port(), test_support::relay_cert());
  empty_sni.sni = "";
  EXPECT_EQ(error_of(post(empty_sni)), std::vector<std::string>{"ServerName: invalid dns name"});
  EXPECT_TRUE(server.record().wait_until([](const auto& r) { return r.connections == 1 && r.gone == 1; }));
  EXPECT_TRUE(server.record().snapshot().hellos.empty());

  MgmtEndpoint wrong_pin = mgmt_endpoint(server.port(), test_support::relay_cert());
  wrong_pin.cert_hash = test_support::make_cert().sha256_hex;
  EXPECT_EQ(error_of(post(wrong_pin)),
            (std::vector<std::string>{fmt::format("TLS handshake to {}", addr),
                                      "certificate verify failed (SSL routines): certificate does not match pinned hash"}));
  EXPECT_TRUE(server.record().snapshot().requests.empty());

  std::uint16_t closed = test_support::closed_loopback_port();
  MgmtEndpoint refused = mgmt_endpoint(closed, test_support::relay_cert());
  EXPECT_EQ(error_of(post(refused)),
            (std::vector<std::string>{fmt::format("TCP connect 127.0.0.1:{}", closed),
                                      "Connection refused (os error 111)"}));
}

}  // namespace
}  // namespace kelvo::backend
