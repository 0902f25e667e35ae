/*
 * Checks the crypto primitives against fixed vectors: TAI64N labels, hashing, X25519, and the Aead
 * wrapper. Aead is compared with a reference ChaCha20Poly1305 over many lengths, paddings and
 * associated-data sizes, both in place and with separate buffers, and inside a larger area with
 * room in front. Results are compared as hex strings, so a failure prints the differing bytes.
 */
#include "kelvo/wireguard/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace kelvo::wireguard {
namespace {

// Two lowercase hex digits per byte; an empty span gives an empty string.
std::string hex(Bytes b) {
  std::string s;
  for (std::uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Every case adds its whole seconds to the epoch's seconds field, which ends in 0a. 1700000000 is
// 0x6553f100, giving 6553f10a. 999999000 ns is 0x3b9ac618, and 1500 ms splits into one more second
// plus 0x1dcd6500 = 500000000 ns.
TEST(Crypto, Tai64nLabelsAreBigEndianSecondsThenNanoseconds) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point t;
    std::string label;
  } cases[] = {
      {epoch, "400000000000000a00000000"},
      {epoch + milliseconds(1500), "400000000000000b1dcd6500"},
      {epoch + seconds(1700000000) + nanoseconds(999999000), "400000006553f10a3b9ac618"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(tai64n(c.t)), c.label);
}

TEST(Crypto, Blake2sAndX25519MatchPublishedVectors) {
  EXPECT_EQ(hex(hash({as_bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Hashing a list of pieces equals hashing their concatenation.
  EXPECT_EQ(hex(hash({as_bytes("a"), as_bytes("bc")})), hex(hash({as_bytes("abc")})));

  auto key = [](const std::string& h) {
    Key k{};
    // Parses 64 hex characters, two per key byte.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return k;
  };
  const Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob_public = key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared{};
  ASSERT_TRUE(x25519(alice, bob_public, shared));
  EXPECT_EQ(hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // An all-zero public key makes x25519 report failure.
  EXPECT_FALSE(x25519(alice, Key{}, shared));  // a low-order point
}

TEST(Crypto, AeadSealsPaddedTextUnderTheCounterNonceInPlaceOrApart) {
  // Against ChaCha20Poly1305 itself under the nonce written out: four zero
  // bytes, then the counter little-endian.
  const std::uint64_t counter = 0x0102030405060708;
  // The counter 0x0102030405060708 written little-endian gives bytes 08 down to 01 after the four
  // zeros.
  const std::array<std::uint8_t, AEAD_NONCE_LEN> nonce = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  struct Case {
    std::size_t len;
    std::size_t zero_pad;
    std::size_t ad_len;
    bool in_place;     // sealing over the plaintext and opening over the ciphertext
    std::size_t room;  // bytes in front of the message the seal may borrow
  } cases[] = {
      {0, 0, 0, true, 0},     {0, 0, 0, false, 0},     {1, 15, 0, true, 0},    {20, 12, 0, false, 0},
      {1420, 4, 0, true, 0},  {1420, 4, 0, false, 0},  {32, 0, 32, false, 0}, {12, 0, 32, true, 0},
      {1420, 4, 0, true, 80}, {1420, 4, 0, false, 64}, {0, 0, 0, true, 64},   {12, 0, 32, true, 64},
      {100, 12, 0, true, 20},
  };
  Aead aead(key);
  ChaCha20Poly1305 reference(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {} of padding, {} of associated data, in place: {}, room in front: {}",
                             c.len, c.zero_pad, c.ad_len, c.in_place, c.room));
    std::vector<std::uint8_t> plain(c.len), ad(c.ad_len);
    for (std::size_t i = 0; i < c.len; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
    for (std::size_t i = 0; i < c.ad_len; ++i) ad[i] = static_cast<std::uint8_t>(i + 0x90);
    const std::size_t n = c.len + c.zero_pad;

    // resize zero-fills, so expected is the plaintext padded with zeros to n, then sealed with
    // room left for the tag.
    std::vector<std::uint8_t> expected = plain;
    expected.resize(n + TAG_LEN);
    ASSERT_TRUE(reference.seal(nonce, ad, expected, 0, n));

    // Whatever lies behind the plaintext is not taken for its padding. With
    // room in front, the seal writes into a larger area and what lies
    // around the message there (in front, and the rest of a cipher block
    // behind it) comes back as it was.
    std::vector<std::uint8_t> out(n + TAG_LEN, 0xee);
    // out is pre-filled with 0xee, so in place the padding bytes behind the plaintext are 0xee.
    // Aead must still seal zeros there to match expected. For the case {1, 15, 0, true, 0}, n is
    // 16 and out is 32 bytes.
    if (c.room == 0) {
      std::copy(plain.begin(), plain.end(), out.begin());
      aead.seal(counter, c.in_place ? Bytes(out).first(c.len) : Bytes(plain), c.zero_pad, ad, out);
    } else {
      // The area is patterned and 64 bytes longer than the message, so any stray write in front of
      // or behind it shows up in the comparisons below.
      std::vector<std::uint8_t> area(c.room + out.size() + 64);
      for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i * 7 + 3);
      std::copy(out.begin(), out.end(), area.begin() + static_cast<std::ptrdiff_t>(c.room));
      std::copy(plain.begin(), plain.end(), area.begin() + static_cast<std::ptrdiff_t>(c.room));
      const std::vector<std::uint8_t> before = area;
      const Bytes text = c.in_place ? Bytes(area).subspan(c.room, c.len) : Bytes(plain);
      aead.seal(counter, text, c.zero_pad, ad, area, c.room);
      const Bytes message = Bytes(area).subspan(c.room, out.size());
      std::copy(message.begin(), message.end(), out.begin());
      EXPECT_EQ(hex(Bytes(area).first(c.room)), hex(Bytes(before).first(c.room)));
      EXPECT_EQ(hex(Bytes(area).subspan(c.room + out.size())), hex(Bytes(before).subspan(c.room + out.size())));
    }
    EXPECT_EQ(hex(out), hex(expected));

    // In place, the open runs over a copy of the sealed bytes. Otherwise it reads out and writes
    // into a fresh 0xee buffer of n bytes.
    std::vector<std::uint8_t> opened(c.in_place ? out : std::vector<std::uint8_t>(n, 0xee));
    const Bytes sealed = c.in_place ? Bytes(opened) : Bytes(out);
    std::vector<std::uint8_t> padded = plain;
    padded.resize(n);
    ASSERT_TRUE(aead.open(counter, sealed, ad, opened));
    // Only the first n bytes are compared: the plaintext followed by its zero padding.
    EXPECT_EQ(hex(Bytes(opened).first(n)), hex(padded));

    // A forged message opens to nothing: its output is left as it was.
    std::vector<std::uint8_t> forged = expected;
    // Flips one bit in the middle. For an empty message this lands in the 16-byte tag.
    forged[forged.size() / 2] ^= 1;
    std::vector<std::uint8_t> untouched(c.in_place ? forged : std::vector<std::uint8_t>(n, 0xee));
    const std::vector<std::uint8_t> before = untouched;
    EXPECT_FALSE(aead.open(counter, c.in_place ? Bytes(untouched) : Bytes(forged), ad, untouched));
    // A failed open must not write partial plaintext into its output.
    EXPECT_EQ(untouched, before);
  }
}

}  // namespace
}  // namespace kelvo::wireguard
