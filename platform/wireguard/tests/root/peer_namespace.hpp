// A network namespace of the test's own with wireguard-go running in it:
// a TUN interface with 10.66.0.1/24 and fd66::1/64 whose one peer is our
// engine (10.66.0.2, fd66::2) reached over the namespace's loopback.
// Everything is removed again when the object goes, also after a failure.
#pragma once

#include <sys/types.h>

#include <string>

#include "kelvo/wireguard/crypto.hpp"

namespace kelvo::wireguard::testing {

inline constexpr std::uint16_t PEER_PORT = 51820;

class PeerNamespace {
 public:
  // `our_public` is the engine's key; `our_port` its UDP port inside the namespace.
  PeerNamespace(const Key& our_public, std::uint16_t our_port);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  const Key& peer_public() const { return keys_.public_key; }
  const std::string& name() const { return name_; }
  // Runs a command inside the namespace; gives its exit status.
  int run(const std::string& command) const;
  // Starts a command inside the namespace without waiting.
  pid_t spawn(const std::string& command) const;

 private:
  void cleanup();

  std::string name_;
  std::string interface_;
  X25519Pair keys_;
  pid_t daemon_ = -1;
};

// A UDP socket bound to 127.0.0.1:`port` inside the namespace `name`.
int udp_socket_in(const std::string& name, std::uint16_t port);

}  // namespace kelvo::wireguard::testing
