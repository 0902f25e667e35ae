/*
 * Gives the session its cryptography on OpenSSL: X25519 key agreement, a SHA-256 key derivation
 * over the shared secret and a label, sealing and opening packets in place inside their
 * PacketBuffer, and a one-shot sealed payload to a server key. A sealed packet's nonce is 4 random
 * bytes, then the 64-bit send counter little-endian. Opening reads that counter back and tests it
 * against a sliding replay window before decrypting, but records it only after the tag verifies.
 * Random bytes come from a per-thread pool refilled in blocks, and intermediate secrets are
 * cleansed with OPENSSL_cleanse once used.
 */
#include "kelvo/core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "kelvo/common/error.hpp"
#include "kelvo/common/internal_failure.hpp"

namespace kelvo::core {

namespace {

// Zeroes a secret when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<std::uint8_t> secret) : secret_(secret) {}
  ~WipeOnExit() { OPENSSL_cleanse(secret_.data(), secret_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<std::uint8_t> secret_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
// Imports the raw secret as an EVP key and reads its public half. A failed import, or a public key
// whose length differs from Key's size, throws.
Key x25519_public(const Key& secret) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Key pub{};
  size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    throw Error("X25519 public key computation failed");
  }
  return pub;
}

}  // namespace

// The library refuses peers that give an all-zero shared secret; such a key
// is not usable for a session.
Key x25519(const Key& secret, const Key& peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) throw Error("X25519 key agreement failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key shared{};
  size_t len = shared.size();
  // Any failing step, or a derived length other than Key's size, wipes whatever was written into
  // shared before throwing, so no partial secret escapes.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    OPENSSL_cleanse(shared.data(), shared.size());
    throw Error("X25519 key agreement failed");
  }
  return shared;
}

namespace {

// Least significant byte first: v = 0x0102 is stored as 02 01 then six zeros. load_le64 undoes it
// by folding bytes in from the highest index down.
void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The window test made before decryption: counters above the highest pass.
Result<void, CryptoError> replay_check(const SessionCrypto& c, std::uint64_t counter) {
  // The first counter ever seen, or any counter above the highest, passes. Otherwise d is its
  // distance below the highest: with highest 100 and counter 97, d is 3, and the counter is
  // refused when d reaches REPLAY_WINDOW or bit 3 of the bitmap is set.
  if (!c.have_recv || counter > c.recv_highest) return {};
  const std::uint64_t d = c.recv_highest - counter;
  if (d >= REPLAY_WINDOW) return CryptoError::outside_replay_window(counter, c.recv_highest);
  if ((c.recv_bitmap >> d) & 1) return CryptoError::replayed(counter, c.recv_highest);
  return {};
}

void record_counter(SessionCrypto& c, std::uint64_t counter) {
  if (!c.have_recv) {
    c.recv_highest = counter;
    c.recv_bitmap = 1;
    c.have_recv = true;
  } else if (counter > c.recv_highest) {
    const std::uint64_t shift = counter - c.recv_highest;
    // Bit d of recv_bitmap stands for counter recv_highest - d. With highest 100 and counter 103,
    // the old bits move up by 3 and bit 0 is set. A jump of a whole window or more keeps only bit
    // 0.
    c.recv_bitmap = shift < REPLAY_WINDOW ? (c.recv_bitmap << shift) | 1 : 1;
    c.recv_highest = counter;
  } else {
    // The state is held exclusively, so the check before decryption still holds.
    c.recv_bitmap |= std::uint64_t{1} << (c.recv_highest - counter);
  }
}

// Random bytes are drawn in blocks: one generator call per packet for a
// 4-byte nonce prefix or a few padding bytes would cost more than the
// cipher itself. Handed-out bytes are zeroed in the pool.
class RandomPool {
 public:
  ~RandomPool() { OPENSSL_cleanse(buf_.data(), buf_.size()); }

  void fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;  // an empty span may have no storage to copy to
    // Requests over a quarter of the block bypass it and go straight to the generator. Smaller
    // ones are served from the unused tail, and when that tail is too short the whole block is
    // redrawn and the leftover discarded.
    if (out.size() > buf_.size() / 4) {
      draw(out);
      return;
    }
    if (buf_.size() - pos_ < out.size()) {
      draw(buf_);
      pos_ = 0;
    }
    std::memcpy(out.data(), buf_.data() + pos_, out.size());
    OPENSSL_cleanse(buf_.data() + pos_, out.size());
    pos_ += out.size();
  }

 private:
  static void draw(std::span<std::uint8_t> out) {
    // A generator failure goes to internal_failure instead of being returned, so fill has no error
    // path.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      internal_failure("the secure random generator failed");
    }
  }

  std::array<std::uint8_t, 4096> buf_{};
  // Starting at the end makes the first small request draw a fresh block.
  size_t pos_ = buf_.size();
};

}  // namespace

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::EncryptionFailed: return "encryption failed";
    case Kind::DecryptionFailed: return "decryption failed: invalid ciphertext or key";
    case Kind::InvalidPublicKeyLength:
      return fmt::format("invalid public key length: expected {}, got {}", KEY_LEN, length);
    case Kind::InvalidNonce: return "invalid nonce in ciphertext";
    case Kind::Replayed: return fmt::format("replay detected: counter {} (highest seen {})", counter, highest);
    case Kind::OutsideReplayWindow:
      return fmt::format("nonce counter outside replay window: counter {}, highest {}", counter, highest);
  }
  return {};
}

std::string CryptoError::debug() const {
  switch (kind) {
    case Kind::EncryptionFailed: return "EncryptionFailed";
    case Kind::DecryptionFailed: return "DecryptionFailed";
    case Kind::InvalidPublicKeyLength: return fmt::format("InvalidPublicKeyLength({})", length);
    case Kind::InvalidNonce: return "InvalidNonce";
    case Kind::Replayed: return fmt::format("Replayed {{ counter: {}, highest: {} }}", counter, highest);
    case Kind::OutsideReplayWindow:
      return fmt::format("OutsideReplayWindow {{ counter: {}, highest: {} }}", counter, highest);
  }
  return {};
}

// The secret is cleansed whenever a pair is destroyed, so every return path of the functions that
// hold one wipes it.
KeyPair::~KeyPair() { OPENSSL_cleanse(secret.data(), secret.size()); }

SessionCrypto::SessionCrypto(const Key& k, const Key& eph)
    : key(k), eph_public(eph), seal_cipher(k), open_cipher(k) {}

SessionCrypto::~SessionCrypto() { OPENSSL_cleanse(key.data(), key.size()); }

void fill_random(std::span<std::uint8_t> out) {
  // Each thread keeps its own pool, so fill needs no locking.
  thread_local RandomPool pool;
  pool.fill(out);
}

std::uint64_t random_below(std::uint64_t bound) {
  // Draws past the last whole multiple of bound are redrawn, so that no
  // value is favoured.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v = 0;
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

KeyPair generate_keypair() {
  KeyPair kp;
  fill_random(kp.secret);
  kp.public_key = x25519_public(kp.secret);
  return kp;
}

Key derive_e2e_key(const Key& shared_secret) {
  // The concatenation shared secret ++ KDF_LABEL is hashed from a stack buffer that is cleansed on
  // return, so this copy of the secret does not outlive the call.
  std::array<std::uint8_t, KEY_LEN + KDF_LABEL.size()> input{};
  WipeOnExit wipe(input);
  std::memcpy(input.data(), shared_secret.data(), KEY_LEN);
  std::memcpy(input.data() + KEY_LEN, KDF_LABEL.data(), KDF_LABEL.size());
  Key out{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    internal_failure("SHA-256 failed");
  }
  return out;
}

// Creates a fresh ephemeral pair, agrees with the server's public key and derives the session key.
// Only the ephemeral public key and the derived key go into SessionCrypto; the shared secret and
// the local copy of the key are wiped.
SessionCrypto session_key_agreement(const Key& server_public) {
  KeyPair eph;  // its secret is wiped on return
  fill_random(eph.secret);
  eph.public_key = x25519_public(eph.secret);
  Key shared = x25519(eph.secret, server_public);
  WipeOnExit wipe(shared);
  Key key = derive_e2e_key(shared);
  SessionCrypto crypto(key, eph.public_key);
  OPENSSL_cleanse(key.data(), key.size());
  return crypto;
}

Result<void, CryptoError> seal_packet_in_place(SessionCrypto& crypto, PacketBuffer& packet) {
  // The counter is taken before the room check, so a packet refused for lack of room still uses up
  // its counter value, and no counter value is ever sealed twice.
  if (crypto.send_counter == UINT64_MAX) internal_failure("nonce counter overflow");
  const std::uint64_t counter = crypto.send_counter++;
  // Both room checks come before prepend and append, so a refusal leaves the buffer unchanged. The
  // values at and n keep the plaintext's offset and length, which seal gets along with the whole
  // storage.
  if (packet.headroom() < NONCE_LEN || packet.tailroom() < TAG_LEN) return CryptoError::encryption_failed();
  const size_t at = packet.offset(), n = packet.size();
  std::uint8_t* nonce = packet.prepend(NONCE_LEN);
  fill_random(std::span(nonce, 4));
  store_le64(nonce + 4, counter);
  // The nonce is copied out: the cipher borrows the bytes in front of the text.
  std::array<std::uint8_t, NONCE_LEN> iv{};
  std::memcpy(iv.data(), nonce, NONCE_LEN);
  packet.append(TAG_LEN);
  if (!crypto.seal_cipher.seal(iv, {}, packet.storage(), at, n)) return CryptoError::encryption_failed();
  return {};
}

Result<void, CryptoError> open_packet_in_place(SessionCrypto& crypto, PacketBuffer& packet) {
  // Shorter data cannot hold a nonce and a tag. The counter comes from the still unauthenticated
  // nonce: it is checked first to drop replays without decrypting, and recorded only after the tag
  // verifies, so a forged packet never moves the window.
  if (packet.size() < MIN_SEALED_LEN) return CryptoError::decryption_failed();
  const std::uint8_t* sealed = packet.data().data();
  const std::uint64_t counter = load_le64(sealed + 4);
  if (auto window = replay_check(crypto, counter); !window) return window;
  const auto ct_and_tag = packet.data().subspan(NONCE_LEN);
  if (!crypto.open_cipher.open(ChaCha20Poly1305::Nonce(sealed, NONCE_LEN), {}, ct_and_tag, ct_and_tag)) {
    return CryptoError::decryption_failed();
  }
  record_counter(crypto, counter);
  // The window is narrowed past the nonce and before the tag, leaving the plaintext that open
  // decrypted in place.
  packet.consume(NONCE_LEN);
  packet.truncate(TAG_LEN);
  return {};
}

// Output is ephemeral public key ++ nonce ++ ciphertext ++ tag. Every call uses a fresh ephemeral
// key and a fully random nonce, and both the shared secret and the derived key are wiped on each
// return path.
Sealed seal_e2e_payload(const Key& server_public, std::span<const std::uint8_t> plaintext) {
  KeyPair eph;
  fill_random(eph.secret);
  eph.public_key = x25519_public(eph.secret);
  Key shared = x25519(eph.secret, server_public);
  WipeOnExit wipe_shared(shared);
  Key key = derive_e2e_key(shared);
  WipeOnExit wipe_key(key);

  std::array<std::uint8_t, NONCE_LEN> nonce{};
  fill_random(nonce);
  const size_t at = KEY_LEN + NONCE_LEN;
  Bytes out(at + plaintext.size() + TAG_LEN);
  std::memcpy(out.data(), eph.public_key.data(), KEY_LEN);
  std::memcpy(out.data() + KEY_LEN, nonce.data(), NONCE_LEN);
  if (!plaintext.empty()) std::memcpy(out.data() + at, plaintext.data(), plaintext.size());
  if (!ChaCha20Poly1305(key).seal(nonce, {}, out, at, plaintext.size())) return CryptoError::encryption_failed();
  return out;
}

// Plain SHA-256 of the public key, without the label that derive_e2e_key appends.
Key pubkey_hash(const Key& public_key) {
  Key out{};
  unsigned int len = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    internal_failure("SHA-256 failed");
  }
  return out;
}

}  // namespace kelvo::core
