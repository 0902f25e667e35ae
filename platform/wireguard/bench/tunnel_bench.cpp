// Throughput of the tunnel's data path against plain ChaCha20-Poly1305 over
// the same bytes: one seal and one open of a 1420-byte packet per iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "kelvo/wireguard/tunnel.hpp"

namespace kelvo::wireguard {
namespace {

constexpr std::size_t PACKET_LEN = 1420;

// Builds a 1420-byte packet of 0x5a bytes with a 20-byte IPv4 header over its start, so the
// packet's declared total length equals its real length.
std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(PACKET_LEN, 0x5a);
  // The length field holds PACKET_LEN big-endian, high byte first: 1420 is 0x058c, giving 0x05
  // then 0x8c. The checksum bytes stay zero.
  const std::uint8_t header[20] = {0x45, 0, PACKET_LEN >> 8, PACKET_LEN & 0xff, 0, 0, 0, 0, 64, 17, 0, 0,
                                   10, 0, 0, 2, 10, 0, 0, 1};
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

void BM_RawChaCha20Poly1305(benchmark::State& state) {
  std::uint8_t key[32] = {1};
  std::uint8_t nonce[12] = {};
  std::uint8_t tag[16];
  const std::vector<std::uint8_t> plain = ip_packet();
  std::vector<std::uint8_t> sealed(PACKET_LEN), opened(PACKET_LEN);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is installed once. Each iteration passes only a nonce, so the key setup is not counted
  // in the timing.
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // Copies the counter's eight in-memory bytes into nonce bytes 4 to 11 and leaves the first
    // four zero. The first iteration uses counter 1, so no nonce repeats.
    std::copy(reinterpret_cast<std::uint8_t*>(&counter), reinterpret_cast<std::uint8_t*>(&counter) + 8, nonce + 4);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), PACKET_LEN);
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), PACKET_LEN);
    // The tag must be set on the decryption context before DecryptFinal_ex, because that call is
    // what verifies it.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  // Each iteration counts the packet's bytes once, although each one both seals and opens it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_LEN));
}
BENCHMARK(BM_RawChaCha20Poly1305);

void BM_TunnelEncapsulateDecapsulate(benchmark::State& state) {
  const X25519Pair a_keys = x25519_generate();
  const X25519Pair b_keys = x25519_generate();
  WgTunnel a({a_keys.private_key, b_keys.public_key, std::nullopt, std::nullopt, 1, nullptr, nullptr});
  WgTunnel b({b_keys.private_key, a_keys.public_key, std::nullopt, std::nullopt, 2, nullptr, nullptr});
  std::vector<std::uint8_t> wire(65536), inner(65536), scratch(65536);
  const std::vector<std::uint8_t> packet = ip_packet();

  // Handshake: initiation, response, then the first packet confirms the session.
  WgResult r = a.encapsulate(packet, wire);
  // Each step's r.packet feeds the next: initiation, then response, then the first transport
  // message. Only the last step must yield the inner IPv4 packet.
  r = b.decapsulate(std::nullopt, r.packet, scratch);
  r = a.decapsulate(std::nullopt, r.packet, wire);
  r = b.decapsulate(std::nullopt, r.packet, inner);
  if (r.kind != WgResultKind::ToTunnelV4) state.SkipWithError("handshake failed");

  for (auto _ : state) {
    const WgResult sealed = a.encapsulate(packet, wire);
    // sealed.packet lies in `wire`, and `inner` receives the opened packet.
    const WgResult opened = b.decapsulate(std::nullopt, sealed.packet, inner);
    if (opened.kind != WgResultKind::ToTunnelV4) state.SkipWithError(wg_error_name(opened.error).data());
    benchmark::DoNotOptimize(opened.packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_LEN));
}
BENCHMARK(BM_TunnelEncapsulateDecapsulate);

}  // namespace
}  // namespace kelvo::wireguard
