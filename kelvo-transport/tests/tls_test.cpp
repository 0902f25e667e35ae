// The TLS transport and the pin check, against a real TLS server.
#include "kelvo/transport/tls.hpp"

#include <gtest/gtest.h>

#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/tls_server.hpp"

namespace kelvo::transport {
namespace {

using test_support::AsyncRunner;
using test_support::CertOptions;
using test_support::make_cert;

SocketAddr loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

CertHash pin_of(const test_support::TestCert& cert) { return cert.sha256; }

// The display text of what connect_tls threw, or "connected".
std::string try_connect(AsyncRunner& runner, SocketAddr addr, std::string name, SharedTlsConfig tls) {
  // On success the connection is closed again, so each call leaves no open transport behind.
  return runner.run([&]() -> asio::awaitable<std::string> {
    try {
      auto t = co_await connect_tls(addr, name, tls);
      co_await t->close();
      co_return "connected";
    } catch (const TransportError& e) {
      co_return e.message();
    }
  }());
}

TEST(TlsPin, TheDigestAloneDecides) {
  // Expired, named for another host and issued by an unknown issuer.
  auto odd = make_cert(CertOptions{"wrong.example", {"wrong.example"}, "Nobody Known CA", true});
  test_support::TlsServer server(odd);
  AsyncRunner runner;
  EXPECT_EQ(try_connect(runner, loopback(server.port()), "relay.example", build_pinned_tls_config(pin_of(odd))),
            "connected");
  // Bytes at the start, middle and end of the 32-byte digest; flipping one bit in any of them must
  // be refused.
  for (std::size_t byte : {0u, 17u, 31u}) {
    CertHash wrong = pin_of(odd);
    wrong[byte] ^= 0x01;
    std::string text = try_connect(runner, loopback(server.port()), "relay.example", build_pinned_tls_config(wrong));
    EXPECT_EQ(text, "TLS error: certificate verify failed (SSL routines): certificate does not match pinned hash")
        << "byte " << byte;
  }
  // Of the four attempts, the server records one handshake: the one with the right pin.
  EXPECT_EQ(server.record().snapshot().handshakes, 1);
}

TEST(TlsPin, ClientHelloOffersTheFixedListsAndHttp11Only) {
  auto cert = make_cert();
  test_support::TlsServer server(cert);
  AsyncRunner runner;
  ASSERT_EQ(try_connect(runner, loopback(server.port()), "relay.example", build_pinned_tls_config(pin_of(cert))),
            "connected");
  // The first hello the server recorded, from the only connection in this test.
  auto hello = server.record().snapshot().hellos.at(0);
  // Codes are compared in the order the client sent them, so the order is fixed as well as the
  // members.
  EXPECT_EQ(hello.cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xcca9, 0xcca8,
                                                             0xc02c, 0xc030}));
  EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
  EXPECT_EQ(hello.signature_schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804,
                                                                 0x0601, 0x0501, 0x0401}));
  // The pinned configuration offers only http/1.1, unlike the insecure one below.
  EXPECT_EQ(hello.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(hello.server_name, "relay.example");
}

TEST(TlsTransport, InsecureConnectsOffersBothProtocolsAndClosesPolitely) {
  CertOptions expired;
  // The insecure configuration connects despite the expired certificate.
  expired.expired = true;
  auto cert = make_cert(expired);
  test_support::TlsServer server(cert);
  AsyncRunner runner;
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_tls(loopback(server.port()), "localhost", build_insecure_tls_config());
    EXPECT_EQ(t->peer_addr(), loopback(server.port()));
    EXPECT_EQ(t->kind(), TransportKind::Tls);
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    co_await t->send(ping);
    // The test server sends back what it receives, so recv returns the same four bytes.
    auto echoed = co_await t->recv();
    EXPECT_EQ(echoed, (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
    co_await t->close();
  }());
  // close sends a close_notify; the wait covers the delay before the server records it.
  EXPECT_TRUE(server.record().wait_until([](const auto& r) { return r.close_notifies == 1; }));
  auto hello = server.record().snapshot().hellos.at(0);
  EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(hello.server_name, "localhost");
}

TEST(TlsTransport, ConnectFailuresCarryTheirKind) {
  auto cert = make_cert();
  test_support::TlsServer server(cert);
  test_support::PlainTcpServer plain;
  AsyncRunner runner;
  // A port nobody listens on: taken from a listener that is closed again.
  std::uint16_t closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  auto insecure = build_insecure_tls_config();
  EXPECT_EQ(try_connect(runner, loopback(closed_port), "localhost", insecure),
            "connection failed: Connection refused (os error 111)");
  // The bad name fails in TLS setup rather than in the TCP connect.
  EXPECT_EQ(try_connect(runner, loopback(server.port()), "bad host", insecure), "TLS error: invalid dns name");
  // Against a server that does not speak TLS, the handshake fails with OpenSSL's wrong version
  // number error.
  EXPECT_EQ(try_connect(runner, loopback(plain.port()), "localhost", insecure),
            "TLS error: wrong version number (SSL routines)");
  // An IP address is a valid server name; no SNI is sent for it.
  EXPECT_EQ(try_connect(runner, loopback(server.port()), "127.0.0.1", insecure), "connected");
  // back() is the hello of the last connection, the one named by address, and its recorded server
  // name is empty.
  EXPECT_EQ(server.record().snapshot().hellos.back().server_name, "");
}

}  // namespace
}  // namespace kelvo::transport
