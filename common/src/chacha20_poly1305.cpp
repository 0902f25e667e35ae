#include "kelvo/common/chacha20_poly1305.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <new>

#include "kelvo/common/internal_failure.hpp"

namespace kelvo {

// The library's combined cipher looks up parameters by name for every nonce
// and tag, makes each message's Poly1305 key with a ChaCha20 call of its own
// for one block, and the text's last partial block takes another; each of
// those costs about as much as a kilobyte of text. Here a seal that has
// 64 bytes in front of its text and the rounding up to whole blocks behind
// it borrows them (and puts them back): the key block, the text and the
// zeros go through one call. An open has to check its tag before it
// decrypts, so its key block takes a call of its own.
namespace {

constexpr std::size_t CHACHA_BLOCK = 64;
constexpr std::size_t POLY_KEY_LEN = 32;
constexpr std::size_t POLY_BLOCK = 16;

using Nonce = ChaCha20Poly1305::Nonce;
using PolyKey = std::array<std::uint8_t, POLY_KEY_LEN>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched once: an implicit fetch on every message would dominate its cost.
const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) internal_failure("ChaCha20 is not available");
  return cipher;
}

EVP_MAC* poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) internal_failure("Poly1305 is not available");
  return mac;
}

// Keyed afresh for every message; taking the tag wipes its state.
EVP_MAC_CTX* poly1305_ctx() {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(poly1305()));
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The library's wide vector code can leave the upper halves of the AVX
// registers dirty; SSE loops that run next on the same bytes (the
// obfuscation's) then slow down several times over until they are cleared.
void clear_upper_vector_state() {
#if defined(__x86_64__)
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx) asm volatile("vzeroupper" ::: "memory");
#endif
}

// Wipes a buffer at memset's speed (the library's wipe goes 8 bytes at a
// time): memset called through a volatile pointer, which the compiler cannot
// see through and so never drops as a dead store.
void wipe(std::span<std::uint8_t> buf) {
  static void* (*const volatile wipe_memset)(void*, int, size_t) = std::memset;
  wipe_memset(buf.data(), 0, buf.size());
}

bool start_nonce(EVP_CIPHER_CTX* ctx, Nonce nonce) {
  std::array<std::uint8_t, 16> counter_and_nonce{};
  std::memcpy(counter_and_nonce.data() + 4, nonce.data(), nonce.size());
  return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, counter_and_nonce.data(), nullptr) == 1;
}

// The key stream over n bytes from `in` to `out`: the same bytes or apart.
bool xor_stream(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  int len = 0;
  return n == 0 ||
         (EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 && len == static_cast<int>(n));
}

// Block 0 for `nonce` alone; the stream then goes on at block 1.
bool key_block(EVP_CIPHER_CTX* ctx, Nonce nonce, PolyKey& poly_key) {
  alignas(CHACHA_BLOCK) std::array<std::uint8_t, CHACHA_BLOCK> block{};
  const bool ok = start_nonce(ctx, nonce) && xor_stream(ctx, block.data(), block.data(), block.size());
  std::memcpy(poly_key.data(), block.data(), POLY_KEY_LEN);
  wipe(block);
  return ok;
}

// Encrypts area[at, at + n) in place and gives the message's Poly1305 key.
bool encrypt_in_place(EVP_CIPHER_CTX* ctx, Nonce nonce, std::span<std::uint8_t> area, std::size_t at,
                      std::size_t n, PolyKey& poly_key) {
  std::uint8_t* text = area.data() + at;
  const std::size_t round = (CHACHA_BLOCK - n % CHACHA_BLOCK) % CHACHA_BLOCK;
  if (at < CHACHA_BLOCK || area.size() - at - n < round) {
    return key_block(ctx, nonce, poly_key) && xor_stream(ctx, text, text, n);
  }
  std::uint8_t* first = text - CHACHA_BLOCK;
  std::uint8_t* behind = text + n;
  std::array<std::uint8_t, CHACHA_BLOCK> front{}, back{};
  std::memcpy(front.data(), first, CHACHA_BLOCK);
  std::memcpy(back.data(), behind, round);
  std::memset(first, 0, CHACHA_BLOCK);
  std::memset(behind, 0, round);
  const bool ok = start_nonce(ctx, nonce) && xor_stream(ctx, first, first, CHACHA_BLOCK + n + round);
  std::memcpy(poly_key.data(), first, POLY_KEY_LEN);
  std::memcpy(first, front.data(), CHACHA_BLOCK);
  std::memcpy(behind, back.data(), round);
  wipe(front);
  wipe(back);
  return ok;
}

// The tag with the message's key: the associated data and the ciphertext,
// each with zeros to a multiple of 16, then the two lengths.
bool poly1305_tag(const PolyKey& poly_key, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* tag) {
  static constexpr std::array<std::uint8_t, POLY_BLOCK> zeros{};
  EVP_MAC_CTX* mac = poly1305_ctx();
  std::array<std::uint8_t, 2 * POLY_BLOCK> tail{};
  const std::size_t ad_pad = (POLY_BLOCK - ad.size() % POLY_BLOCK) % POLY_BLOCK;
  const std::size_t pad = (POLY_BLOCK - ciphertext.size() % POLY_BLOCK) % POLY_BLOCK;
  store_le64(tail.data() + pad, ad.size());
  store_le64(tail.data() + pad + 8, ciphertext.size());
  std::size_t len = 0;
  return EVP_MAC_init(mac, poly_key.data(), POLY_KEY_LEN, nullptr) == 1 &&
         (ad.empty() || (EVP_MAC_update(mac, ad.data(), ad.size()) == 1 &&
                         EVP_MAC_update(mac, zeros.data(), ad_pad) == 1)) &&
         EVP_MAC_update(mac, ciphertext.data(), ciphertext.size()) == 1 &&
         EVP_MAC_update(mac, tail.data(), pad + 16) == 1 &&
         EVP_MAC_final(mac, tag, &len, ChaCha20Poly1305::TAG_LEN) == 1 && len == ChaCha20Poly1305::TAG_LEN;
}

}  // namespace

void ChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const std::uint8_t, KEY_LEN> key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  const std::array<std::uint8_t, 16> counter_and_nonce{};
  if (EVP_CipherInit_ex2(ctx_.get(), chacha20(), key.data(), counter_and_nonce.data(), 1, nullptr) != 1) {
    internal_failure("setting up ChaCha20 failed");
  }
}

bool ChaCha20Poly1305::seal(Nonce nonce, std::span<const std::uint8_t> ad, std::span<std::uint8_t> area,
                            std::size_t at, std::size_t n) {
  if (at > area.size() || area.size() - at < n + TAG_LEN) return false;
  PolyKey poly_key{};
  const bool ok = encrypt_in_place(ctx_.get(), nonce, area, at, n, poly_key) &&
                  poly1305_tag(poly_key, ad, area.subspan(at, n), area.data() + at + n);
  wipe(poly_key);
  clear_upper_vector_state();
  return ok;
}

bool ChaCha20Poly1305::open(Nonce nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
                            std::span<std::uint8_t> out) {
  if (sealed.size() < TAG_LEN || out.size() < sealed.size() - TAG_LEN) return false;
  const auto ciphertext = sealed.first(sealed.size() - TAG_LEN);
  PolyKey poly_key{};
  std::array<std::uint8_t, TAG_LEN> tag{};
  const bool ok = key_block(ctx_.get(), nonce, poly_key) && poly1305_tag(poly_key, ad, ciphertext, tag.data()) &&
                  CRYPTO_memcmp(tag.data(), sealed.data() + ciphertext.size(), TAG_LEN) == 0 &&
                  xor_stream(ctx_.get(), ciphertext.data(), out.data(), ciphertext.size());
  wipe(poly_key);
  clear_upper_vector_state();
  return ok;
}

}  // namespace kelvo
