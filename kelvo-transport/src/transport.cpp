/*
 * Builds transport errors whose shown message depends on their kind. The constructor formats the
 * kind and detail text into the base Error's message and keeps both for callers. io wraps a system
 * error code's message as an Io error.
 */
#include "kelvo/transport/transport.hpp"

#include <fmt/format.h>

namespace kelvo::transport {

namespace {

std::string display(TransportError::Kind kind, const std::string& text) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::ConnectionFailed: return fmt::format("connection failed: {}", text);
    // ConnectionClosed, ProbeTimeout and AllTransportsFailed ignore the detail text; the text is
    // still kept in text_.
    case K::ConnectionClosed: return "connection closed";
    case K::SendFailed: return fmt::format("send failed: {}", text);
    case K::ReceiveFailed: return fmt::format("receive failed: {}", text);
    case K::Tls: return fmt::format("TLS error: {}", text);
    case K::Quic: return fmt::format("QUIC error: {}", text);
    case K::WebSocket: return fmt::format("WebSocket error: {}", text);
    case K::ProbeTimeout: return "probe timeout";
    case K::AllTransportsFailed: return "all transports failed";
    case K::Io: return fmt::format("io error: {}", text);
  }
  // Reached only for a kind value outside the listed cases; the bare text is then the message.
  return text;
}

}  // namespace

TransportError::TransportError(Kind kind, std::string text)
    : Error(display(kind, text)), kind_(kind), text_(std::move(text)) {}

TransportError TransportError::io(std::error_code ec) {
  return TransportError(Kind::Io, Error::from_system(ec).message());
}

}  // namespace kelvo::transport
