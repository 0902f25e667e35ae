// The Noise_IKpsk2 handshake of WireGuard: the initiation and response
// messages (without their macs) and the transport keys they lead to.
#pragma once

#include <cstdint>
#include <optional>

#include "kelvo/wireguard/crypto.hpp"
#include "kelvo/wireguard/result.hpp"

namespace kelvo::wireguard {

// Our static keys and the peer's, with everything derived from them alone.
struct Identity {
  Key private_key{};
  Key public_key{};
  Key peer_public{};
  Key preshared{};      // all zero when none is configured
  Key static_static{};  // DH(our static, peer static)
  Key mac1_to_peer{};   // HASH(LABEL_MAC1 || peer public): mac1 of what we send
  Key mac1_to_us{};     // HASH(LABEL_MAC1 || our public): mac1 of what we receive
  Key cookie_from_peer{};  // HASH(LABEL_COOKIE || peer public): opens the peer's cookies
  Key cookie_from_us{};    // HASH(LABEL_COOKIE || our public): seals our cookies
  Key initial_chain{};     // HASH(CONSTRUCTION)
  Key hash_to_peer{};      // the initial hash when the peer responds
  Key hash_to_us{};        // the initial hash when we respond

  // Throws Error when the peer key is unusable (a low-order point).
  Identity(const Key& static_private, const Key& peer_public_key, const std::optional<Key>& psk);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
};

// The transport keys of one new session.
struct SessionKeys {
  Key send{};
  Key recv{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  ~SessionKeys();
};

// An initiation we sent and whose response we await.
struct InitiationState {
  std::uint32_t local_index = 0;
  Key chain{};
  Key hash{};
  X25519Pair ephemeral{};
  ~InitiationState();
};

// An initiation we received and authenticated, before we respond.
struct ReceivedInitiation {
  std::uint32_t remote_index = 0;
  Key chain{};
  Key hash{};
  Key peer_ephemeral{};
  Tai64n timestamp{};
  ~ReceivedInitiation();
};

// Writes the initiation (all but its macs) into `msg` (INITIATION_LEN bytes).
void write_initiation(const Identity& id, const Tai64n& now, MutBytes msg, InitiationState& state);
// Reads an initiation of INITIATION_LEN bytes whose mac1 was checked.
std::optional<WgError> read_initiation(const Identity& id, Bytes msg, ReceivedInitiation& out);
// Writes the response (all but its macs) into `msg` (RESPONSE_LEN bytes).
void write_response(const Identity& id, const ReceivedInitiation& init, std::uint32_t local_index,
                    MutBytes msg, SessionKeys& keys);
// Reads a response of RESPONSE_LEN bytes to `state` whose mac1 was checked.
std::optional<WgError> read_response(const Identity& id, const InitiationState& state, Bytes msg,
                                     SessionKeys& keys);

}  // namespace kelvo::wireguard
