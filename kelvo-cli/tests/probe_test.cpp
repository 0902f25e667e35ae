// `probe` through the real binary, against loopback servers.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>

#include "kelvo/test_support/quic_server.hpp"
#include "kelvo/test_support/tls_server.hpp"
#include "kelvo/test_support/wss_relay.hpp"
#include "run_cli.hpp"

namespace kelvo::cli {
namespace {

namespace ts = kelvo::test_support;
using kelvo::testing::run_cli;

// A relay on one port number: TLS and WebSocket over TCP, QUIC over UDP.
struct LiveRelay {
  // A single certificate serves both servers, so the TLS, QUIC and WSS handshakes all see the same
  // one.
  ts::TestCert cert = ts::make_cert();
  std::unique_ptr<ts::WssRelayServer> wss;
  std::unique_ptr<ts::QuicServer> quic;

  // Each try opens a new WSS listener on a fresh TCP port and tries QUIC on the same number over
  // UDP. Reassigning wss releases the previous listener. A throwing QuicServer constructor leaves
  // quic null, and after 20 failures it stays null, which the test rejects.
  LiveRelay() {
    // The UDP port of the same number may be taken: then another TCP port.
    for (int tries = 0; !quic && tries < 20; ++tries) {
      wss = std::make_unique<ts::WssRelayServer>(cert);
      try {
        quic = std::make_unique<ts::QuicServer>(cert, wss->port());
      } catch (const std::exception&) {
      }
    }
  }
  // The port of the last WSS server created. It is also the QUIC port whenever quic is set.
  std::uint16_t port() const { return wss->port(); }
};

// Port 0 lets the system pick a free port. The acceptor closes on return, leaving a port number
// with no listener, so a connect there is refused.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Connect times vary: every "OK (12.3ms)" reads "OK (T)".
std::string without_times(std::string out) {
  // Each "OK (" must be followed by "ms)" with a number between them that has a single digit after
  // the dot and at least one digit before it. "OK (12.3ms)" becomes "OK (T)", while "OK (12ms)"
  // stays as it is. The search resumes one character past the match.
  for (std::size_t at = out.find("OK ("); at != std::string::npos; at = out.find("OK (", at + 1)) {
    std::size_t end = out.find("ms)", at);
    if (end == std::string::npos) break;
    std::string_view time(out.data() + at + 4, end - at - 4);
    std::size_t dot = time.find('.');
    bool number = dot != std::string_view::npos && dot > 0 && dot + 2 == time.size() &&
                  time.find_first_not_of("0123456789.") == std::string_view::npos;
    if (number) out.replace(at, end + 3 - at, "OK (T)");
  }
  return out;
}

// The full stdout of one probe: a header, then TLS, QUIC and WSS in that order, then "Done.". The
// two spaces after "TLS (TCP):" line its results up with the QUIC line.
std::string report(const std::string& addr, const std::string& tls, const std::string& quic, const std::string& wss) {
  return fmt::format("Probing relay at {}...\n\n  TLS (TCP):  {}\n  QUIC (UDP): {}\n  WSS (TCP):  {}\n\nDone.\n", addr,
                     tls, quic, wss);
}

TEST(Probe, ReportsEachTransport) {
  LiveRelay relay;
  // Without a QUIC server on the shared port, the expected QUIC "OK" could not hold.
  ASSERT_TRUE(relay.quic);
  ts::PlainTcpServer plain;
  std::uint16_t closed = closed_port();
  const std::string live = fmt::format("127.0.0.1:{}", relay.port());
  const std::string no_tls = fmt::format("127.0.0.1:{}", plain.port());
  const std::string refused = "FAILED (connection failed: Connection refused (os error 111))";
  const std::string wrong_version = "FAILED (TLS error: wrong version number (SSL routines))";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Timeout 0 gives TIMEOUT for all three transports even on the live relay. A timeout of
  // 18446744073709551615, the largest 64-bit unsigned value, is accepted and still yields OK. The
  // -r and -t short forms and a bracketed IPv6 address are covered as well.
  const Case cases[] = {
      {{"probe", "--relay", live}, report(live, "OK (T)", "OK (T)", "OK (T)")},
      {{"probe", "--relay", no_tls, "--timeout", "1"}, report(no_tls, wrong_version, "TIMEOUT", wrong_version)},
      {{"probe", "-r", fmt::format("127.0.0.1:{}", closed), "-t", "1"},
       report(fmt::format("127.0.0.1:{}", closed), refused, "TIMEOUT", refused)},
      {{"probe", "--relay", fmt::format("[::1]:{}", closed), "--timeout", "1"},
       report(fmt::format("[::1]:{}", closed), refused, "TIMEOUT", refused)},
      {{"probe", "--relay", live, "--timeout", "0"}, report(live, "TIMEOUT", "TIMEOUT", "TIMEOUT")},
      {{"probe", "--relay", live, "--timeout", "18446744073709551615"}, report(live, "OK (T)", "OK (T)", "OK (T)")},
  };
  // Every run exits with status 0, even when each transport failed: the results are reported in
  // the text, not in the status.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(without_times(result.out), c.out);
    EXPECT_EQ(result.err, "");
  }
  // Every successful connection was closed again: the relay saw each Close.
  EXPECT_TRUE(relay.wss->record().wait_until([](const auto& r) { return r.closes == 2; }));
  EXPECT_TRUE(relay.quic->record().wait_until([](const auto& r) { return r.streams_finished == 2; }));
  // The attempt abandoned at --timeout 0 has already sent its first packet
  // and may have reached the relay as well.
  auto quic = relay.quic->record().snapshot();
  // Two ALPN entries come from the completed runs. A third appears if the first packet of the
  // timeout-0 run got through.
  EXPECT_TRUE(quic.alpn.size() == 2 || quic.alpn.size() == 3) << quic.alpn.size();
  // Whatever their number, every QUIC handshake that arrived offered h2 and the server name
  // localhost.
  EXPECT_EQ(quic.alpn, std::vector<std::string>(quic.alpn.size(), "h2"));
  EXPECT_EQ(quic.server_names, std::vector<std::string>(quic.alpn.size(), "localhost"));
  auto wss = relay.wss->record().snapshot();
  // The WSS request carries Host: localhost, even though the relay was given as a numeric address.
  EXPECT_EQ(wss.requests.at(0).headers.at(0), (std::pair<std::string, std::string>{"Host", "localhost"}));
}

TEST(Probe, OnlyAnUnparsableRelayIsAnError) {
  // Only literal socket addresses parse. Host names, a missing port, an unbracketed IPv6 address,
  // a port above 65535 and the empty string all fail with exit 1, nothing on stdout and one error
  // line.
  for (const char* relay : {"localhost:443", "relay.example:443", "127.0.0.1", "::1:443", "127.0.0.1:65536", ""}) {
    SCOPED_TRACE(relay);
    auto result = run_cli({"probe", "--relay", relay});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: invalid socket address syntax\n");
  }
}

}  // namespace
}  // namespace kelvo::cli
