// The QUIC transport against a real QUIC server on loopback.
#include "kelvo/transport/quic.hpp"

#include <gtest/gtest.h>

#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/quic_server.hpp"

namespace kelvo::transport {
namespace {

using test_support::AsyncRunner;

SocketAddr v4(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

class QuicTest : public ::testing::Test {
 protected:
  // The server presents this certificate, so its sha256 is the pin that matches.
  test_support::TestCert cert = test_support::make_cert();
  test_support::QuicServer server{cert};
  AsyncRunner runner;

  // Runs one connect and close to completion and returns "connected" or the text of the
  // TransportError thrown, so each outcome compares as a plain string.
  std::string try_connect(std::string name, SharedTlsConfig tls) {
    return runner.run([&]() -> asio::awaitable<std::string> {
      try {
        auto t = co_await connect_quic(v4(server.port()), name, build_quic_client_config(tls));
        co_await t->close();
        co_return "connected";
      } catch (const TransportError& e) {
        co_return e.message();
      }
    }());
  }
};

TEST_F(QuicTest, HandshakesWithH2OpensAStreamAndFinishesIt) {
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_quic(v4(server.port()), "localhost", build_quic_client_config(build_insecure_tls_config()));
    EXPECT_EQ(t->kind(), TransportKind::Quic);
    EXPECT_EQ(t->peer_addr(), v4(server.port()));
    const std::uint8_t hello[] = {'h', 'i'};
    co_await t->send(hello);
    co_await t->close();
  }());
  // The record is filled on the server's side, so the test waits until the finished stream shows
  // there before reading it.
  ASSERT_TRUE(server.record().wait_until([](const auto& r) { return r.streams_finished == 1; }));
  auto record = server.record().snapshot();
  EXPECT_EQ(record.handshakes, 1);
  EXPECT_EQ(record.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(record.server_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(record.stream_data, "hi");
}

TEST_F(QuicTest, PinnedConfigurationChecksTheDigest) {
  EXPECT_EQ(try_connect("localhost", build_pinned_tls_config(cert.sha256)), "connected");
  CertHash wrong = cert.sha256;
  // Flipping the low bit of one byte gives a digest that differs from the certificate's in exactly
  // one bit.
  wrong[0] ^= 1;
  EXPECT_EQ(try_connect("localhost", build_pinned_tls_config(wrong)),
            "QUIC error: ERR_CRYPTO: certificate does not match pinned hash");
}

TEST_F(QuicTest, UnusableServerNameFailsBeforeSendingAnything) {
  EXPECT_EQ(try_connect("bad name", build_insecure_tls_config()), "QUIC error: invalid dns name");
  // Zero handshakes on the server shows that the name was refused before anything reached it.
  EXPECT_EQ(server.record().snapshot().handshakes, 0);
}

}  // namespace
}  // namespace kelvo::transport
