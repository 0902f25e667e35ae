// The relay and target server of a session, built from the same primitives:
// it learns each path's parameters as the relay does from the handshake,
// derives the session key with the server's secret, and frames both ways.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/client/session.hpp"

namespace kelvo::client::testing_peer {

struct FakePeer {
  core::KeyPair server = core::generate_keypair();
  std::optional<core::SessionCrypto> crypto;  // the server's side of the session
  std::map<std::uint8_t, core::Obfuscator> paths;
  std::uint32_t next_downlink_seq = 0;

  // What the server learns from the session's handshakes.
  void learn(const Session& s) {
    crypto.emplace(core::derive_e2e_key(core::x25519(server.secret, s.crypto.eph_public)), core::Key{});
    paths.clear();
    for (const auto& e : s.paths) paths.emplace(e.path_id, core::Obfuscator(e.params));
  }

  // An uplink frame as the server reads it.
  core::StreamPacket receive(const SessionId& expected_session, const core::Bytes& frame) {
    auto inbound = decode_data_frame(frame);
    EXPECT_TRUE(inbound);
    EXPECT_TRUE(std::equal(expected_session.begin(), expected_session.end(), frame.begin()));
    auto sealed = core::deobfuscate(paths.at(inbound->path_id), inbound->payload);
    EXPECT_TRUE(sealed);
    auto plain = core::open_packet(*crypto, *sealed);
    EXPECT_TRUE(plain.ok());
    return *split_stream_packet(plain.value());
  }

  // The obfuscated body of one downlink packet with the given plaintext.
  core::Bytes body(std::uint8_t path_id, const core::Bytes& plaintext) {
    auto sealed = core::seal_packet(*crypto, plaintext);
    return core::obfuscate(paths.at(path_id), sealed.value());
  }

  static core::Bytes stream(std::uint32_t id, const core::Bytes& payload) {
    core::Bytes b(4 + payload.size());
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    for (size_t i = 0; i < payload.size(); ++i) b[4 + i] = payload[i];
    return b;
  }
};

}  // namespace kelvo::client::testing_peer
