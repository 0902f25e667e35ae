/*
 * Tests the ChaCha20Poly1305 wrapper against OpenSSL's EVP ChaCha20-Poly1305 as a reference.
 * reference_seal produces ciphertext followed by the tag, and each seal must match it byte for
 * byte whatever room the buffer has around the text. open_checked opens in place or into a
 * separate buffer and fails the test if a refused open writes anything. The first test sweeps
 * placements, text and associated-data lengths and six kinds of tampering, using one sealing and
 * one opening cipher; the second checks a published vector.
 */
#include "kelvo/common/chacha20_poly1305.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/common/encoding.hpp"

namespace kelvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, ChaCha20Poly1305::KEY_LEN>;
using Nonce = std::array<std::uint8_t, ChaCha20Poly1305::NONCE_LEN>;
constexpr std::size_t TAG_LEN = ChaCha20Poly1305::TAG_LEN;

Bytes from_hex(std::string_view hex) {
  // Two hex digits make each byte; an odd final digit is dropped.
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(hex[2 * i]) * 16 + hex_digit_value(hex[2 * i + 1]));
  }
  return out;
}

template <typename Array>
Array array_from_hex(std::string_view hex) {
  const Bytes b = from_hex(hex);
  Array a{};
  // The hex must be no longer than the array; shorter hex leaves the rest zero.
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// n bytes, the first one `first`, each next 31 more (mod 256).
Bytes filler(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  // For example filler(3, 0xa5) gives a5 c4 e3.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + first);
  return b;
}

Bytes flipped(Bytes b, std::size_t at) {
  // Flipping the top bit changes one byte; at throws if the index is past the end.
  b.at(at) ^= 0x80;
  return b;
}

// The library's combined cipher: ciphertext ++ tag.
Bytes reference_seal(const Key& key, const Nonce& nonce, const Bytes& ad, const Bytes& plain) {
  // The context is freed on every return, including after a failed expectation.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + TAG_LEN);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr), 1);
  // Associated data goes in through an update with no output buffer, before the text.
  if (!ad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &len), 1);
  // The tag is fetched after the final call and stored right behind the ciphertext.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + plain.size()), 1);
  return out;
}

// Opens `sealed` over its own bytes or into a buffer apart; a refused open
// must leave what it would have written as it was.
std::optional<Bytes> open_checked(ChaCha20Poly1305& cipher, const Nonce& nonce, const Bytes& ad, const Bytes& sealed,
                                  bool in_place) {
  // In place, out starts as the whole sealed input. Apart, it holds one byte per text byte, filled
  // with 0x77 so an unwanted write shows. min keeps the size from wrapping when the input is
  // shorter than a tag.
  Bytes out = in_place ? sealed : Bytes(sealed.size() - std::min(sealed.size(), TAG_LEN), 0x77);
  const Bytes before = out;
  if (!cipher.open(nonce, ad, in_place ? std::span<const std::uint8_t>(out) : std::span(sealed), out)) {
    EXPECT_EQ(out, before) << "a refused open changed its output";
    return std::nullopt;
  }
  // A successful in-place open leaves the tag's bytes at the end, and resizing drops them.
  out.resize(sealed.size() - TAG_LEN);
  return out;
}

TEST(ChaCha20Poly1305, SealsAndOpensAsTheLibrarysCombinedCipher) {
  // Where the text lies in its area decides whether a seal borrows the
  // bytes around it for one cipher call; an open writes over its
  // ciphertext or elsewhere.
  struct Placement {
    const char* name;
    std::size_t front;   // bytes of the area in front of the text
    std::size_t behind;  // bytes of the area behind the text, the tag's included
    bool open_in_place;
  };
  const Placement placements[] = {
      {"room on both sides, opened in place", 64, TAG_LEN + 63, true},
      {"room in front and the tag's behind, opened apart", 64, TAG_LEN, false},
      {"room behind and not in front, opened in place", 63, TAG_LEN + 63, true},
      {"text and tag alone, opened apart", 0, TAG_LEN, false},
  };
  const Key key = array_from_hex<Key>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // One cipher per direction for every case, as a session keeps them.
  ChaCha20Poly1305 sealer(key), opener(key);
  // The counter gives each case its own nonce and plaintext: 4 placements by 8 lengths by 3
  // associated-data lengths make 96 cases, which fit in a byte.
  std::uint8_t counter = 0;
  for (const Placement& p : placements) {
    for (std::size_t n : {0, 1, 15, 16, 63, 64, 65, 1420}) {
      for (std::size_t ad_len : {0, 13, 32}) {
        SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(n) + " bytes of text, " + std::to_string(ad_len) +
                     " of associated data");
        Nonce nonce{};
        nonce[0] = ++counter;
        const Bytes ad = filler(ad_len, 0x3c);
        const Bytes plain = filler(n, counter);
        // The area gets its own pattern so any write outside the sealed bytes is caught below.
        Bytes area = filler(p.front + n + p.behind, 0xa5);
        std::copy(plain.begin(), plain.end(), area.begin() + static_cast<std::ptrdiff_t>(p.front));
        const Bytes before = area;

        // The tag lands right after the n text bytes inside the area, so behind must hold at least
        // TAG_LEN bytes.
        ASSERT_TRUE(sealer.seal(nonce, ad, area, p.front, n));
        const auto sealed_at = area.begin() + static_cast<std::ptrdiff_t>(p.front);
        const Bytes sealed(sealed_at, sealed_at + static_cast<std::ptrdiff_t>(n + TAG_LEN));
        EXPECT_EQ(sealed, reference_seal(key, nonce, ad, plain));
        EXPECT_TRUE(std::equal(area.begin(), sealed_at, before.begin())) << "bytes in front changed";
        EXPECT_TRUE(std::equal(sealed_at + static_cast<std::ptrdiff_t>(sealed.size()), area.end(),
                               before.begin() + static_cast<std::ptrdiff_t>(p.front + sealed.size())))
            << "bytes behind changed";

        EXPECT_EQ(open_checked(opener, nonce, ad, sealed, p.open_in_place), plain);
        Nonce other_nonce = nonce;
        // Flips the nonce's last byte.
        other_nonce[11] ^= 1;
        Bytes other_ad = ad;
        // Empty associated data is made different by adding a byte, since there is nothing to
        // flip.
        if (other_ad.empty()) {
          other_ad.push_back(0);
        } else {
          other_ad[0] ^= 1;
        }
        const Bytes tag_changed = flipped(sealed, sealed.size() - 1);
        const Bytes text_changed = flipped(sealed, 0);  // the tag's first byte when there is no text
        const Bytes truncated(sealed.begin(), sealed.end() - 1);
        // Input too short to hold a tag must be refused as well.
        const Bytes shorter_than_a_tag(sealed.begin(), sealed.begin() + TAG_LEN - 1);
        const struct {
          const char* name;
          const Nonce& nonce;
          const Bytes& ad;
          const Bytes& sealed;
        } refused[] = {
            {"another nonce", other_nonce, ad, sealed},
            {"other associated data", nonce, other_ad, sealed},
            {"tag changed", nonce, ad, tag_changed},
            {"text changed", nonce, ad, text_changed},
            {"one byte short", nonce, ad, truncated},
            {"shorter than a tag", nonce, ad, shorter_than_a_tag},
        };
        // Each must fail, and open_checked also demands the output be left untouched.
        for (const auto& r : refused) {
          EXPECT_EQ(open_checked(opener, r.nonce, r.ad, r.sealed, p.open_in_place), std::nullopt) << r.name;
        }
      }
    }
  }
}

TEST(ChaCha20Poly1305, SealsAndOpensThePublishedVector) {
  // RFC 8439 section 2.8.2.
  const Key key = array_from_hex<Key>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce nonce = array_from_hex<Nonce>("070000004041424344454647");
  const Bytes ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes plain(text.begin(), text.end());
  const Bytes sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  ChaCha20Poly1305 cipher(key);
  // Seals in place with no room in front, the tag's room added by resizing; the same cipher then
  // opens the result.
  Bytes area = plain;
  area.resize(plain.size() + TAG_LEN);
  ASSERT_TRUE(cipher.seal(nonce, ad, area, 0, plain.size()));
  EXPECT_EQ(area, sealed);
  EXPECT_EQ(open_checked(cipher, nonce, ad, sealed, true), plain);
}

}  // namespace
}  // namespace kelvo
