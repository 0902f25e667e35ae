// The primitives of the protocol: BLAKE2s hashing, keyed MAC and HMAC, the
// HKDF-style key derivation, X25519, ChaCha20-Poly1305 with counter nonces and
// XChaCha20-Poly1305 for cookies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "kelvo/common/chacha20_poly1305.hpp"
#include "kelvo/wireguard/constants.hpp"

namespace kelvo::wireguard {

using Key = std::array<std::uint8_t, KEY_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;
using Tai64n = std::array<std::uint8_t, TAI64N_LEN>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// HASH(a || b || ...): BLAKE2s with a 32-byte output.
Key hash(std::initializer_list<Bytes> parts);
// MAC(key, data): keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes data);
// HMAC(key, a || b || ...) over BLAKE2s.
Key hmac(const Key& key, std::initializer_list<Bytes> parts);
// KDF_n(key, input) for n = outs.size() (1 to 3).
void kdf(const Key& key, Bytes input, std::span<Key> outs);

struct X25519Pair {
  Key private_key;
  Key public_key;
};
X25519Pair x25519_generate();
Key x25519_public(const Key& private_key);
// The shared secret; false when the peer key gives the all-zero secret.
bool x25519(const Key& private_key, const Key& public_key, Key& shared);

void random_bytes(MutBytes out);
// The TAI64N label of a moment: 8 bytes of seconds and 4 of nanoseconds, big-endian.
Tai64n tai64n(std::chrono::system_clock::time_point t);

// Constant-time equality of two byte strings of the same length.
bool equal(Bytes a, Bytes b);
// Overwrites secrets that are no longer needed.
void wipe(MutBytes secret);

// ChaCha20-Poly1305 under one key, kept ready so that each packet only sets
// its nonce (four zero bytes and the little-endian counter).
class Aead {
 public:
  explicit Aead(const Key& key) : cipher_(key) {}
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts `plain` followed by `zero_pad` zero bytes into `out`, which holds
  // plain.size() + zero_pad + TAG_LEN bytes and may begin at `plain` (sealing
  // in place); `ad` lies outside `out`.
  void seal(std::uint64_t counter, Bytes plain, std::size_t zero_pad, Bytes ad, MutBytes out);
  // The same into area[at..]: the `at` bytes in front are the cipher's to
  // borrow and are left as they were (with 64 of them the message's key
  // block goes through the same cipher call as the text).
  void seal(std::uint64_t counter, Bytes plain, std::size_t zero_pad, Bytes ad, MutBytes area, std::size_t at);
  // Decrypts `sealed` (ciphertext and tag) into `out` (sealed.size() - TAG_LEN
  // bytes at least, the ciphertext's own or apart from them) once the tag
  // verified; false when it does not, and then `out` is left as it was.
  bool open(std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out);

 private:
  ChaCha20Poly1305 cipher_;
};

// One-shot forms for the handshake.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutBytes out);
bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out);

using CookieNonce = std::array<std::uint8_t, COOKIE_NONCE_LEN>;
void xaead_seal(const Key& key, const CookieNonce& nonce, Bytes plain, Bytes ad, MutBytes out);
bool xaead_open(const Key& key, const CookieNonce& nonce, Bytes sealed, Bytes ad, MutBytes out);

}  // namespace kelvo::wireguard
