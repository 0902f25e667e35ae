// The target server's side of a session, built from the same primitives: it
// learns each path's parameters as the relay does from the handshake, derives
// the session key with the server's secret and seals downlink packets.
#pragma once

#include <map>
#include <optional>

#include "kelvo/client/session.hpp"
#include "kelvo/test_support/packet_copies.hpp"

namespace kelvo::client::testing_peer {

struct ServerSide {
  core::KeyPair server = core::generate_keypair();
  std::optional<core::SessionCrypto> crypto;  // the server's side of the session
  std::map<std::uint8_t, core::Obfuscator> paths;

  // What the server learns from the session's handshakes.
  void learn(const Session& s) {
    crypto.emplace(core::derive_e2e_key(core::x25519(server.secret, s.crypto.eph_public)), core::Key{});
    paths.clear();
    for (const auto& e : s.paths) paths.emplace(e.path_id, core::Obfuscator(e.params));
  }

  // The obfuscated body of one downlink packet with the given plaintext.
  core::Bytes body(std::uint8_t path_id, const core::Bytes& plaintext) {
    auto sealed = core::seal_packet(*crypto, plaintext);
    return core::obfuscate(paths.at(path_id), sealed.value());
  }
};

}  // namespace kelvo::client::testing_peer
