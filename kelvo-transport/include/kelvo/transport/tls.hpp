// Plain TLS over TCP: the probe's reachability test of a relay's TLS port.
#pragma once

#include <memory>
#include <string>

#include "kelvo/transport/tls_config.hpp"
#include "kelvo/transport/transport.hpp"

namespace kelvo::transport {

// A message is whatever one read returns: TLS itself has no message bounds.
class TlsTransport final : public Transport {
 public:
  struct State;
  explicit TlsTransport(std::shared_ptr<State> state);
  ~TlsTransport() override;

  asio::awaitable<void> send(std::span<const std::uint8_t> message) override;
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() override;
  // Sends the close notification and shuts the write side; does not wait
  // for the relay's own close notification.
  asio::awaitable<void> close() override;
  TransportKind kind() const override { return TransportKind::Tls; }
  SocketAddr peer_addr() const override;

 private:
  std::shared_ptr<State> state_;
};

// Throws TransportError.
asio::awaitable<std::unique_ptr<TlsTransport>> connect_tls(SocketAddr relay, std::string server_name,
                                                           SharedTlsConfig tls);

}  // namespace kelvo::transport
