// QUIC over UDP: the probe's reachability test of a relay's QUIC port.
#pragma once

#include <memory>
#include <string>

#include "kelvo/transport/tls_config.hpp"
#include "kelvo/transport/transport.hpp"

namespace kelvo::transport {

// A TLS client configuration carried over to QUIC's TLS 1.3 handshake: its
// TLS 1.3 suites, groups, schemes, ALPN list and certificate verifier.
// Immutable once built.
class QuicClientConfig {
 public:
  struct Native;
  explicit QuicClientConfig(SharedTlsConfig tls);
  ~QuicClientConfig();
  QuicClientConfig(const QuicClientConfig&) = delete;
  QuicClientConfig& operator=(const QuicClientConfig&) = delete;

  const TlsClientConfig& tls() const { return *tls_; }
  const Native& native() const { return *native_; }

 private:
  SharedTlsConfig tls_;
  std::unique_ptr<Native> native_;
};
using SharedQuicConfig = std::shared_ptr<const QuicClientConfig>;

// Stops the program when the configuration has no suite QUIC can start with.
SharedQuicConfig build_quic_client_config(SharedTlsConfig tls);

// One bidirectional stream of a QUIC connection. A message is one chunk of
// stream data as it arrived: the stream has no message bounds.
class QuicTransport final : public Transport {
 public:
  struct State;
  explicit QuicTransport(std::shared_ptr<State> state);
  ~QuicTransport() override;

  asio::awaitable<void> send(std::span<const std::uint8_t> message) override;
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() override;
  // Finishes the stream's sending end.
  asio::awaitable<void> close() override;
  TransportKind kind() const override { return TransportKind::Quic; }
  SocketAddr peer_addr() const override;

 private:
  std::shared_ptr<State> state_;
};

// From any local IPv4 address and port. Throws TransportError.
asio::awaitable<std::unique_ptr<QuicTransport>> connect_quic(SocketAddr relay, std::string server_name,
                                                             SharedQuicConfig config);

}  // namespace kelvo::transport
