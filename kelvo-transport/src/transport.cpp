#include "kelvo/transport/transport.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kelvo::transport {

namespace {

std::string display(TransportError::Kind kind, const std::string& text) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::ConnectionFailed: return fmt::format("connection failed: {}", text);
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
  return text;
}

}  // namespace

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
    return std::nullopt;
  boost::system::error_code bad;
  asio::ip::address ip;
  if (bracketed) {
    ip = asio::ip::make_address_v6(host, bad);
  } else {
    ip = asio::ip::make_address_v4(host, bad);
  }
  if (bad) return std::nullopt;
  return SocketAddr{ip, port};
}

TransportError::TransportError(Kind kind, std::string text)
    : Error(display(kind, text)), kind_(kind), text_(std::move(text)) {}

TransportError TransportError::io(std::error_code ec) {
  return TransportError(Kind::Io, Error::from_system(ec).message());
}

}  // namespace kelvo::transport
