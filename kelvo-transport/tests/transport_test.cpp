/*
 * Checks that each TransportError kind displays with its fixed prefix, followed by the detail
 * after a colon for kinds that carry one. It also checks that io() builds an Io error from a
 * std::error_code.
 */
#include "kelvo/transport/transport.hpp"

#include <gtest/gtest.h>

namespace kelvo::transport {
namespace {

TEST(TransportError, DisplaysEachKind) {
  using K = TransportError::Kind;
  struct Case {
    K kind;
    std::string shown;
  };
  const Case cases[] = {
      {K::ConnectionFailed, "connection failed: boom"}, {K::ConnectionClosed, "connection closed"},
      {K::SendFailed, "send failed: boom"},             {K::ReceiveFailed, "receive failed: boom"},
      {K::Tls, "TLS error: boom"},                      {K::Quic, "QUIC error: boom"},
      {K::WebSocket, "WebSocket error: boom"},          {K::ProbeTimeout, "probe timeout"},
      {K::AllTransportsFailed, "all transports failed"}, {K::Io, "io error: boom"},
  };
  for (const auto& c : cases) {
    TransportError e(c.kind, "boom");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.shown);
  }
  // io() takes the system's message for the error code as its detail.
  EXPECT_EQ(TransportError::io(std::make_error_code(std::errc::connection_reset)).message(),
            "io error: Connection reset by peer (os error 104)");
}

}  // namespace
}  // namespace kelvo::transport
