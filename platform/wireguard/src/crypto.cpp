/*
 * Wraps OpenSSL and libsodium in the primitives the protocol uses: BLAKE2s hashing and keyed MACs,
 * HMAC-based key derivation, X25519, ChaCha20-Poly1305 with counter nonces, XChaCha20-Poly1305 for
 * cookies, randomness, TAI64N timestamps, constant-time comparison and wiping. Failing OpenSSL
 * setup, hashing, MAC and sealing calls throw Error through fail, while x25519 and the open
 * functions report a refused input by returning false.
 */
#include "kelvo/wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "kelvo/common/error.hpp"

namespace kelvo::wireguard {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* function) { throw Error(std::string(function) + " failed"); }

// Algorithms are fetched once; the objects are read-only and shared by all threads.
const EVP_MD* blake2s_md() {
  // A null fetch is stored too, so every later call fails again rather than retrying.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) fail("EVP_MD_fetch(BLAKE2S-256)");
  return md;
}
EVP_MAC* fetched_mac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) fail("EVP_MAC_fetch");
  return m;
}

// One MAC computation over the concatenated parts.
template <std::size_t N>
std::array<std::uint8_t, N> run_mac(EVP_MAC* algorithm, Bytes key, const OSSL_PARAM* params,
                                    std::initializer_list<Bytes> parts) {
  // A fresh context for each call, freed by the unique_ptr on every path, including a throw.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithm));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) fail("EVP_MAC_init");
  for (Bytes p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) fail("EVP_MAC_update");
  }
  std::array<std::uint8_t, N> out{};
  std::size_t len = 0;
  // Requires exactly N bytes of output, so a size parameter that did not take effect is caught.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, N) != 1 || len != N) fail("EVP_MAC_final");
  return out;
}

std::array<std::uint8_t, AEAD_NONCE_LEN> nonce_from_counter(std::uint64_t counter) {
  std::array<std::uint8_t, AEAD_NONCE_LEN> nonce{};
  // The first four bytes stay zero and the counter follows little-endian; counter 1 sets byte 4 to
  // 1 and leaves all others 0.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

PkeyPtr private_pkey(const Key& private_key) {
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), KEY_LEN));
  if (!k) fail("EVP_PKEY_new_raw_private_key");
  return k;
}

}  // namespace

Key hash(std::initializer_list<Bytes> parts) {
  // The context is freed before the failure check throws, so no path leaks it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Key out{};
  unsigned len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == KEY_LEN;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail("BLAKE2s digest");
  return out;
}

Mac mac(Bytes key, Bytes data) {
  // If the fetch throws, the static stays uninitialized and the next call tries again.
  static EVP_MAC* algorithm = fetched_mac("BLAKE2SMAC");
  // Sets the output length to MAC_LEN, which run_mac then checks.
  std::size_t size = MAC_LEN;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  return run_mac<MAC_LEN>(algorithm, key, params, {data});
}

Key hmac(const Key& key, std::initializer_list<Bytes> parts) {
  static EVP_MAC* algorithm = fetched_mac("HMAC");
  // A writable array, because the parameter constructor takes a non-const char pointer.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return run_mac<KEY_LEN>(algorithm, key, params, parts);
}

void kdf(const Key& key, Bytes input, std::span<Key> outs) {
  // Extract then expand: prk = HMAC(key, input), T1 = HMAC(prk, 0x01), Ti = HMAC(prk, T(i-1) ||
  // i), each stored in outs[i-1]; the one-byte counter allows at most 255 outputs.
  Key prk = hmac(key, {input});
  Key prev{};
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const std::uint8_t n = static_cast<std::uint8_t>(i + 1);
    prev = i == 0 ? hmac(prk, {Bytes(&n, 1)}) : hmac(prk, {prev, Bytes(&n, 1)});
    outs[i] = prev;
  }
  // Intermediate values are wiped; the outputs are the caller's to wipe.
  wipe(prk);
  wipe(prev);
}

X25519Pair x25519_generate() {
  X25519Pair pair{};
  random_bytes(pair.private_key);
  // Clears the three low bits and the top bit and sets the second-highest bit, the clamping that
  // X25519 scalars use.
  pair.private_key[0] &= 248;
  pair.private_key[31] = static_cast<std::uint8_t>((pair.private_key[31] & 127) | 64);
  pair.public_key = x25519_public(pair.private_key);
  return pair;
}

Key x25519_public(const Key& private_key) {
  PkeyPtr k = private_pkey(private_key);
  Key out{};
  std::size_t len = KEY_LEN;
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1 || len != KEY_LEN) {
    fail("EVP_PKEY_get_raw_public_key");
  }
  return out;
}

bool x25519(const Key& private_key, const Key& public_key, Key& shared) {
  PkeyPtr k = private_pkey(private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), KEY_LEN));
  // An unloadable peer key gives false instead of a throw, so callers can refuse the packet.
  if (!peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  std::size_t len = KEY_LEN;
  // OpenSSL refuses the all-zero result of a low-order peer key.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
            EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == KEY_LEN;
  static const Key zero{};
  // An all-zero result is also refused here, whatever the library did.
  return ok && !equal(shared, zero);
}

void random_bytes(MutBytes out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fail("RAND_bytes");
}

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // Whole seconds since the Unix epoch, floored, plus TAI64_UNIX_EPOCH; 1.5 s after the epoch
  // gives label TAI64_UNIX_EPOCH + 1 and 500000000 nanoseconds.
  const std::uint64_t label = TAI64_UNIX_EPOCH + static_cast<std::uint64_t>(secs.count());
  const auto nanos = static_cast<std::uint32_t>(std::chrono::nanoseconds(since - secs).count());
  Tai64n out{};
  // Both fields are big-endian: eight label bytes, then four nanosecond bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool equal(Bytes a, Bytes b) {
  // A length mismatch returns false at once; equal lengths are compared in time that does not
  // depend on content.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(MutBytes secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

void Aead::seal(std::uint64_t counter, Bytes plain, std::size_t zero_pad, Bytes ad, MutBytes out) {
  seal(counter, plain, zero_pad, ad, out, 0);
}

void Aead::seal(std::uint64_t counter, Bytes plain, std::size_t zero_pad, Bytes ad, MutBytes area, std::size_t at) {
  // The cipher works in place: the text and its padding go where they are sealed.
  std::uint8_t* text = area.data() + at;
  // memmove allows plain to overlap its destination; when plain already sits there, nothing moves.
  if (!plain.empty() && plain.data() != text) std::memmove(text, plain.data(), plain.size());
  // The padding is zeroed in place after the text, so area must have room from at for both.
  std::memset(text + plain.size(), 0, zero_pad);
  if (!cipher_.seal(nonce_from_counter(counter), ad, area, at, plain.size() + zero_pad)) {
    fail("ChaCha20-Poly1305 seal");
  }
}

bool Aead::open(std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
  return cipher_.open(nonce_from_counter(counter), ad, sealed, out);
}

void aead_seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutBytes out) {
  // A one-shot Aead built from the key for each call.
  Aead(key).seal(counter, plain, 0, ad, out);
}

bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
  return Aead(key).open(counter, sealed, ad, out);
}

void sodium_ready() {
  // sodium_init runs once and its result is kept, so a failed initialization fails every call.
  static const int ready = sodium_init();
  if (ready < 0) fail("sodium_init");
}

void xaead_seal(const Key& key, const CookieNonce& nonce, Bytes plain, Bytes ad, MutBytes out) {
  sodium_ready();
  unsigned long long len = 0;
  // out must hold plain plus TAG_LEN bytes; the written length is not read, since it is always
  // that.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, const CookieNonce& nonce, Bytes sealed, Bytes ad, MutBytes out) {
  sodium_ready();
  // Input too short to hold a tag is refused before libsodium sees it; on success out receives
  // sealed minus TAG_LEN bytes.
  if (sealed.size() < TAG_LEN) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

}  // namespace kelvo::wireguard
