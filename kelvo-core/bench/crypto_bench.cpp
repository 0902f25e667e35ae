// The session seal and open of one 1400-byte packet, beside the bare
// per-packet loop of the library calls a seal makes, the library's combined
// ChaCha20-Poly1305 driven per packet, and its streaming rate (what
// `openssl speed -evp chacha20-poly1305 -bytes 1400` measures: one key, one
// nonce and one tag for the whole run).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "kelvo/core/crypto.hpp"
#include "kelvo/test_support/packet_copies.hpp"

namespace {

using namespace kelvo;

constexpr int PACKET = 1400;

struct Evp {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> poly{EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_free};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> mac{EVP_MAC_CTX_new(poly.get()), EVP_MAC_CTX_free};
  std::array<std::uint8_t, 32> key{7};
  std::array<std::uint8_t, 16> iv{};

  explicit Evp(const char* cipher_name) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, cipher_name, nullptr),
                                                              EVP_CIPHER_free);
    EVP_CipherInit_ex2(cipher.get(), c.get(), key.data(), iv.data(), 1, nullptr);
  }
};

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PACKET);
}

void BM_seal_packet(benchmark::State& state) {
  core::SessionCrypto crypto(core::Key{7}, core::Key{});
  const core::Bytes plain(PACKET, 0x42);
  for (auto _ : state) {
    auto sealed = core::seal_packet(crypto, plain);
    benchmark::DoNotOptimize(sealed);
  }
  set_rate(state);
}
BENCHMARK(BM_seal_packet);

void BM_open_packet(benchmark::State& state) {
  core::SessionCrypto tx(core::Key{7}, core::Key{});
  core::SessionCrypto rx(core::Key{7}, core::Key{});
  const core::Bytes sealed = core::seal_packet(tx, core::Bytes(PACKET, 0x42)).value();
  for (auto _ : state) {
    // The same packet each time; the window is reset so that it is no replay.
    rx.have_recv = false;
    auto opened = core::open_packet(rx, sealed);
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  set_rate(state);
}
BENCHMARK(BM_open_packet);

// What a seal asks of the library, with nothing around it: the nonce, one
// ChaCha20 call over the key block and the text, and the Poly1305 tag.
void BM_bare_seal_calls(benchmark::State& state) {
  Evp evp("ChaCha20");
  alignas(64) std::array<std::uint8_t, 64 + 1408> buf{};
  std::array<std::uint8_t, 32> tail{};
  std::array<std::uint8_t, 16> tag{};
  std::uint32_t n = 0;
  for (auto _ : state) {
    std::memcpy(evp.iv.data() + 4, &++n, sizeof n);
    int len = 0;
    size_t tag_len = 0;
    EVP_EncryptInit_ex2(evp.cipher.get(), nullptr, nullptr, evp.iv.data(), nullptr);
    EVP_EncryptUpdate(evp.cipher.get(), buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    EVP_MAC_init(evp.mac.get(), buf.data(), 32, nullptr);
    EVP_MAC_update(evp.mac.get(), buf.data() + 64, PACKET);
    EVP_MAC_update(evp.mac.get(), tail.data(), 24);
    EVP_MAC_final(evp.mac.get(), tag.data(), &tag_len, tag.size());
    benchmark::DoNotOptimize(tag);
  }
  set_rate(state);
}
BENCHMARK(BM_bare_seal_calls);

// The library's combined cipher driven per packet: nonce, text, final, tag.
void BM_combined_cipher_per_packet(benchmark::State& state) {
  Evp evp("ChaCha20-Poly1305");
  std::array<std::uint8_t, PACKET + 16> buf{};
  std::uint32_t n = 0;
  for (auto _ : state) {
    std::memcpy(evp.iv.data(), &++n, sizeof n);
    int len = 0;
    EVP_EncryptInit_ex2(evp.cipher.get(), nullptr, nullptr, evp.iv.data(), nullptr);
    EVP_EncryptUpdate(evp.cipher.get(), buf.data(), &len, buf.data(), PACKET);
    EVP_EncryptFinal_ex(evp.cipher.get(), buf.data() + PACKET, &len);
    EVP_CIPHER_CTX_ctrl(evp.cipher.get(), EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + PACKET);
    benchmark::DoNotOptimize(buf);
  }
  set_rate(state);
}
BENCHMARK(BM_combined_cipher_per_packet);

void BM_combined_cipher_streaming(benchmark::State& state) {
  Evp evp("ChaCha20-Poly1305");
  std::array<std::uint8_t, PACKET> buf{};
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(evp.cipher.get(), buf.data(), &len, buf.data(), PACKET);
    benchmark::DoNotOptimize(buf);
  }
  set_rate(state);
}
BENCHMARK(BM_combined_cipher_streaming);

}  // namespace
