// wireguard-go in a fresh network namespace that the calling thread enters:
// a TUN interface with 10.66.0.1/24 and fd66::1/64 whose one peer is our
// engine (10.66.0.2, fd66::2), reached over the namespace's loopback.
// Everything goes away with the object, also after a failure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kelvo/test_support/netns.hpp"
#include "kelvo/wireguard/crypto.hpp"

namespace kelvo::wireguard::testing {

inline constexpr std::uint16_t PEER_PORT = 51820;

class PeerNamespace {
 public:
  // `our_public` is the engine's key; `our_port` its UDP port on the namespace's loopback.
  PeerNamespace(const Key& our_public, std::uint16_t our_port);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  const Key& peer_public() const { return keys_.public_key; }
  // Starts a program in the namespace without waiting for it.
  static pid_t spawn(const std::vector<std::string>& argv);

 private:
  void stop_daemon();

  test_support::NetnsScope scope_;
  std::string interface_;
  X25519Pair keys_;
  pid_t daemon_ = -1;
};

// A UDP socket bound to 127.0.0.1:`port`.
int udp_socket(std::uint16_t port);

}  // namespace kelvo::wireguard::testing
