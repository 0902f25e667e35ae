// The first message on every path: which session and path it is, how the
// path's frames are obfuscated, the session's ephemeral public key in the
// clear, and the user's token and region sealed to the target server.
// Compact JSON, keys in the order below, byte strings as arrays of numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo/client/session.hpp"
#include "kelvo/common/json_write.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/core/obfuscation/obfuscator.hpp"

namespace kelvo::client {

struct E2ePayload {
  std::string user_token;
  std::string desired_region;
};

struct HandshakeMessage {
  SessionId session_id{};
  std::uint8_t path_id = 0;
  core::Key eph_public_key{};
  core::ObfuscationParams obfuscation_params;
  core::Bytes e2e_encrypted_payload;  // ephemeral key ++ nonce ++ ciphertext ++ tag
  core::Key target_server_pubkey_hash{};
};

void write_json(json::Writer& w, const core::FnInitor& initor);
void write_json(json::Writer& w, const core::ObfuscationParams& params);
std::string to_json(const E2ePayload& payload);
std::string to_json(const HandshakeMessage& message);

// The handshake of path `path_id`, for an initial path and a reconnect alike:
// draws the path's new parameters (installing its obfuscator and resetting
// its statistics), seals the token and region to the session's server key
// and serialises the message. A sealing failure throws
// "Failed to encrypt handshake: {}".
std::string build_path_handshake(Session& session, std::uint8_t path_id, std::string_view user_token,
                                 std::string_view desired_region);

}  // namespace kelvo::client
