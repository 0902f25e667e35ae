// Session crypto: X25519 agreement, SHA-256 key derivation and
// ChaCha20-Poly1305 packets with a counter nonce and a 64-packet replay window.
//
// Sealed packet:   nonce (4 random bytes ++ counter u64 little-endian) ++ ciphertext ++ tag (16)
// One-shot seal:   ephemeral public key (32) ++ nonce (12 random bytes) ++ ciphertext ++ tag (16)
// No associated data anywhere. Secrets needed for one operation only are
// wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kelvo/common/chacha20_poly1305.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/core/types.hpp"

namespace kelvo::core {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t MIN_SEALED_LEN = NONCE_LEN + TAG_LEN;
inline constexpr std::uint64_t REPLAY_WINDOW = 64;
// Appended to the X25519 shared secret before hashing; the server uses it too.
inline constexpr std::string_view KDF_LABEL = "kelvo-e2e-v2";

using Key = std::array<std::uint8_t, KEY_LEN>;

struct CryptoError {
  enum class Kind : std::uint8_t {
    EncryptionFailed,
    DecryptionFailed,
    InvalidPublicKeyLength,  // these two are kinds of the error that
    InvalidNonce,            // no operation of this module returns
    Replayed,
    OutsideReplayWindow,
  };

  Kind kind = Kind::EncryptionFailed;
  std::size_t length = 0;      // InvalidPublicKeyLength
  std::uint64_t counter = 0;   // Replayed, OutsideReplayWindow
  std::uint64_t highest = 0;   // Replayed, OutsideReplayWindow

  static CryptoError encryption_failed() { return {Kind::EncryptionFailed}; }
  static CryptoError decryption_failed() { return {Kind::DecryptionFailed}; }
  static CryptoError replayed(std::uint64_t counter, std::uint64_t highest) {
    return {Kind::Replayed, 0, counter, highest};
  }
  static CryptoError outside_replay_window(std::uint64_t counter, std::uint64_t highest) {
    return {Kind::OutsideReplayWindow, 0, counter, highest};
  }

  // The display text users see in log lines and error messages.
  std::string message() const;
  // The kind's name with what it carries, e.g. `Replayed { counter: 5, highest: 9 }`.
  std::string debug() const;

  bool operator==(const CryptoError&) const = default;
};

// An X25519 key pair; the secret is kept exactly as drawn (X25519 clamps it
// itself) and wiped when the pair is released.
struct KeyPair {
  Key secret{};
  Key public_key{};
  ~KeyPair();
};

// The crypto state of one session: one key for both directions, the send
// counter and the receive window. Owned by its session, which serialises
// every call.
struct SessionCrypto {
  Key key{};
  Key eph_public{};
  std::uint64_t send_counter = 0;
  std::uint64_t recv_highest = 0;
  std::uint64_t recv_bitmap = 0;  // bit d: counter recv_highest - d was opened
  bool have_recv = false;

  SessionCrypto(const Key& key, const Key& eph_public);
  SessionCrypto(SessionCrypto&&) noexcept = default;
  SessionCrypto& operator=(SessionCrypto&&) noexcept = default;
  ~SessionCrypto();

  // Ciphers keyed once with `key`, one per direction, reused by every seal
  // and open of this session.
  ChaCha20Poly1305 seal_cipher;
  ChaCha20Poly1305 open_cipher;
};

using Sealed = Result<Bytes, CryptoError>;

// Fills `out` from the cryptographically secure random generator.
void fill_random(std::span<std::uint8_t> out);
// Uniform in [0, bound) from the same generator; bound is not 0.
std::uint64_t random_below(std::uint64_t bound);

// X25519(scalar, point) (RFC 7748). A point that gives the all-zero shared
// secret (a low-order point) is refused with the Error "X25519 key agreement failed".
Key x25519(const Key& scalar, const Key& point);
KeyPair generate_keypair();
// A fresh session towards `server_public`: new ephemeral key, key derived from
// the shared secret, counters at zero. A low-order server key is refused as in x25519.
SessionCrypto session_key_agreement(const Key& server_public);
// SHA-256 over shared secret ++ "kelvo-e2e-v2".
Key derive_e2e_key(const Key& shared_secret);
// Sealing and opening in place: the buffer's data becomes the sealed packet
// (nonce in front, tag behind) or the opened plaintext. A seal uses up one
// send counter value even when it fails, as a buffer without the room for
// nonce and tag does; sealing with the counter at 2^64 - 1 is a fatal
// internal failure ("nonce counter overflow"): it never wraps. A
// packet that fails to open is left as it was, and so is the receive window.
Result<void, CryptoError> seal_packet_in_place(SessionCrypto& crypto, PacketBuffer& packet);
Result<void, CryptoError> open_packet_in_place(SessionCrypto& crypto, PacketBuffer& packet);
// A one-shot seal to `server_public` with its own ephemeral key.
Sealed seal_e2e_payload(const Key& server_public, std::span<const std::uint8_t> plaintext);
Key pubkey_hash(const Key& public_key);

}  // namespace kelvo::core

template <>
struct fmt::formatter<kelvo::core::CryptoError> : fmt::formatter<std::string_view> {
  auto format(const kelvo::core::CryptoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
