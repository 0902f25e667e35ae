/*
 * Checks the session packet crypto against OpenSSL's ChaCha20-Poly1305 and published vectors, then
 * the rules around it: key agreement, sealing in place, nonce counters, the receive replay window,
 * tampering, one-shot payloads and error text. A sealed packet is a 12-byte nonce whose bytes 4 to
 * 11 hold the send counter, then the ciphertext, then a 16-byte tag. library_aead seals or opens
 * that body without the code under test, so it serves as the reference. Pair gives a sender and a
 * receiver with separate state, so seal_at can pick any counter without touching the receiver's
 * window.
 */
#include "kelvo/core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/test_support/packet_copies.hpp"

namespace kelvo::core {
namespace {

// Two hex digits become one byte; an odd trailing digit is dropped, and a pair that is not hex
// makes std::stoi throw.
Bytes bytes_from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Copies the parsed bytes into a zeroed key, so a shorter string would leave the tail zero; every
// caller here passes exactly 64 digits.
Key key_from_hex(std::string_view hex) {
  const Bytes b = bytes_from_hex(hex);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Bytes 0, 1, 2 and so on; the tx and rx of every Pair start from this same key.
Key counting_key() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Reads nonce bytes 4 to 11 as a little-endian counter: the loop starts at the most significant
// byte 11 and shifts each earlier byte in below it, so counter 9 shows up as byte 4 equal to 9 and
// the other seven bytes zero.
std::uint64_t nonce_counter(const Bytes& sealed) {
  std::uint64_t v = 0;
  for (int i = 11; i >= 4; --i) v = (v << 8) | sealed[static_cast<size_t>(i)];
  return v;
}

// A sender and a receiver sharing one key, as client and server do.
struct Pair {
  // The two sides keep separate state, so seal_at moving the send counter never touches the
  // receive window the tests inspect.
  SessionCrypto tx{counting_key(), Key{}};
  SessionCrypto rx{counting_key(), Key{}};

  // Overwrites the send counter first, so a test chooses the counter the nonce carries; after
  // sealing, the counter sits one above it.
  Bytes seal_at(std::uint64_t counter, std::span<const std::uint8_t> plain = {}) {
    tx.send_counter = counter;
    auto sealed = seal_packet(tx, plain);
    EXPECT_TRUE(sealed.ok());
    return sealed.value();
  }
};

// ChaCha20-Poly1305 as the library's own combined cipher computes it; without
// associated data it is what the server's side speaks.
Bytes library_aead(bool seal, const Key& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in,
                   std::span<const std::uint8_t> aad = {}) {
  // The context is freed when the unique_ptr goes out of scope, on every return path.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // When opening, the input ends in the tag, so only the bytes before it are text; when sealing, a
  // tag of TAG_LEN bytes is appended to the output.
  const size_t text = seal ? in.size() : in.size() - TAG_LEN;
  Bytes out(text + (seal ? TAG_LEN : 0));
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), seal, nullptr), 1);
  if (!seal) {
    // The expected tag has to be set before EVP_CipherFinal_ex, which checks it and fails on a
    // mismatch.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_LEN, const_cast<std::uint8_t*>(in.data() + text)), 1);
  }
  if (!aad.empty()) {
    // Associated data goes through EVP_CipherUpdate with a null output buffer and must come before
    // the text.
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(text)), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + text, &len), 1);
  if (seal) {
    // The tag can only be read after the final call; it is written right behind the ciphertext.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + text), 1);
  }
  return out;
}

// Each length is sealed by the code under test and opened by OpenSSL, then sealed by OpenSSL and
// opened by the code under test; using n as the counter gives every length a different nonce.
TEST(SessionCrypto, PacketsAreTheStandardAeadBothWays) {
  // Around the cipher's 64-byte blocks, the MAC's 16-byte blocks, a tunnel
  // packet, and long texts.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1400, 4031, 4032, 4033, 4095, 4096, 4097, 8192,
                   8193, 70001}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    fill_random(plain);
    Pair p;
    const Bytes sealed = p.seal_at(n, plain);
    const auto nonce = std::span(sealed).first(NONCE_LEN);
    EXPECT_EQ(library_aead(false, counting_key(), nonce, std::span(sealed).subspan(NONCE_LEN)), plain);

    // Builds a packet that the library seals itself under the same nonce layout; byte 11 is the
    // counter's most significant byte, so the flip below adds 2^63 to it.
    Bytes theirs(nonce.begin(), nonce.end());
    theirs[11] ^= 0x80;  // another counter, not yet seen
    const Bytes body = library_aead(true, counting_key(), theirs, plain);
    theirs.insert(theirs.end(), body.begin(), body.end());
    // The forged copy is tried before the genuine one under the same counter; the genuine packet
    // then still opens, which shows a refused packet does not use up its counter.
    Bytes forged = theirs;
    forged.back() ^= 1;
    EXPECT_EQ(open_packet(p.rx, forged).error(), CryptoError::decryption_failed());
    auto opened = open_packet(p.rx, theirs);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    EXPECT_EQ(opened.value(), plain);
  }
}

TEST(SessionCrypto, OpensThePublishedAeadVector) {
  // RFC 8439 section 2.8.2. Its tag covers associated data, which session
  // packets never carry, so the tag the packet carries is the library's over
  // no associated data; the published ciphertext does not depend on it.
  const Key key = key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = bytes_from_hex("070000004041424344454647");
  const Bytes aad = bytes_from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes plain(text.begin(), text.end());
  const Bytes ciphertext = bytes_from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2"
      "905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
      "4b6116");
  const Bytes published_tag = bytes_from_hex("1ae10b594f09e26a7e902ecbd0600691");

  Bytes published = ciphertext;
  published.insert(published.end(), published_tag.begin(), published_tag.end());
  // With the published associated data the library reproduces the published ciphertext and tag
  // exactly, which checks the helper itself against the standard.
  ASSERT_EQ(library_aead(true, key, nonce, plain, aad), published);
  const Bytes body = library_aead(true, key, nonce, plain);
  // Without associated data the ciphertext is unchanged and only the tag differs.
  ASSERT_EQ(Bytes(body.begin(), body.end() - TAG_LEN), ciphertext);

  Bytes packet = nonce;
  packet.insert(packet.end(), body.begin(), body.end());
  Bytes with_published_tag = nonce;
  with_published_tag.insert(with_published_tag.end(), published.begin(), published.end());
  SessionCrypto rx(key, Key{});
  // The published tag covers associated data that open_packet does not use, so that packet fails
  // authentication, while the one carrying the tag computed without associated data opens.
  EXPECT_EQ(open_packet(rx, with_published_tag).error(), CryptoError::decryption_failed());
  auto opened = open_packet(rx, packet);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  EXPECT_EQ(opened.value(), plain);
}

TEST(SessionCrypto, PublishedVectors) {
  // RFC 7748 section 6.1.
  const Key alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob_pub = key_from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(x25519(alice, bob_pub), key_from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  // SHA-256(00 01 .. 1f ++ "kelvo-e2e-v2") and SHA-256(00 01 .. 1f).
  EXPECT_EQ(derive_e2e_key(counting_key()),
            key_from_hex("0747ad1f699c7037574ccc12914a76d897d21d485b70c938683436a82faa25ca"));
  EXPECT_EQ(pubkey_hash(counting_key()),
            key_from_hex("630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd"));
}

TEST(SessionCrypto, AgreementMatchesTheServerSide) {
  const KeyPair server = generate_keypair();
  // The public half is the secret times the base point 9.
  EXPECT_EQ(x25519(server.secret, key_from_hex("0900000000000000000000000000000000000000000000000000000000000000")),
            server.public_key);

  // The client's key is derived from the X25519 result of its ephemeral secret and the server's
  // public key; the server repeats that with its own secret and the client's eph_public, and both
  // must arrive at the same key.
  SessionCrypto c = session_key_agreement(server.public_key);
  EXPECT_EQ(c.key, derive_e2e_key(x25519(server.secret, c.eph_public)));
  // A fresh session starts sending at counter 0 and has no receive state yet.
  EXPECT_EQ(c.send_counter, 0u);
  EXPECT_FALSE(c.have_recv);
  // Each agreement draws a new ephemeral key pair, so two sessions with one server end up with
  // different keys.
  SessionCrypto other = session_key_agreement(server.public_key);
  EXPECT_NE(other.eph_public, c.eph_public);
  EXPECT_NE(other.key, c.key);
}

TEST(SessionCrypto, LowOrderServerKeyIsRefused) {
  // FAIL() ends the test if no exception is thrown; the Error must carry exactly the agreement
  // failure message.
  try {
    session_key_agreement(Key{});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "X25519 key agreement failed");
  }
}

TEST(SessionCrypto, InPlaceSealAndOpenWorkInTheBufferAndLeaveItsOtherBytes) {
  // Where the data sits decides whether the seal borrows the bytes around it
  // for one cipher call or takes two: with the standard room, right behind
  // the nonce's room, and with only the tag's room behind.
  struct Case {
    const char* name;
    size_t at;        // offset of the plaintext in the storage
    size_t behind;    // bytes of storage behind the plaintext
  };
  const size_t n = 1403;  // not a whole number of blocks
  const Case cases[] = {{"standard room", PACKET_HEADROOM, PACKET_TAILROOM},
                        {"nonce room only in front", NONCE_LEN, PACKET_TAILROOM},
                        {"tag room only behind", PACKET_HEADROOM, TAG_LEN},
                        {"no room in front", NONCE_LEN - 1, PACKET_TAILROOM},
                        {"no room behind", PACKET_HEADROOM, TAG_LEN - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // standalone adds the standard head and tail room to the size it is given, so subtracting both
    // yields storage of exactly at + n + behind bytes, as the assertion below checks.
    PacketBuffer buffer = PacketBuffer::standalone(c.at + n + c.behind - PACKET_HEADROOM - PACKET_TAILROOM);
    auto storage = buffer.storage();
    // A position-dependent pattern, so any byte changed outside the packet by the seal or the open
    // shows up as a difference.
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes before(storage.begin(), storage.end());
    ASSERT_EQ(storage.size(), c.at + n + c.behind);
    ASSERT_TRUE(buffer.set_window(c.at, n));
    const Bytes plain(buffer.data().begin(), buffer.data().end());
    Pair p;
    p.tx.send_counter = 9;
    // Sealing in place needs NONCE_LEN bytes in front for the nonce and TAG_LEN bytes behind for
    // the tag; the two cases with one byte less must be refused.
    const bool room = c.at >= NONCE_LEN && c.behind >= TAG_LEN;
    auto sealed_in_place = seal_packet_in_place(p.tx, buffer);
    EXPECT_EQ(p.tx.send_counter, 10u) << "the counter value is used up either way";
    if (!room) {
      ASSERT_FALSE(sealed_in_place.ok());
      EXPECT_EQ(sealed_in_place.error(), CryptoError::encryption_failed());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), storage.begin())) << "a refused seal changes nothing";
      continue;
    }
    ASSERT_TRUE(sealed_in_place.ok()) << sealed_in_place.error().debug();
    // The nonce is written into the bytes just in front, so the window starts NONCE_LEN earlier
    // and grows by the nonce and the tag.
    ASSERT_EQ(buffer.offset(), c.at - NONCE_LEN);
    ASSERT_EQ(buffer.size(), NONCE_LEN + n + TAG_LEN);
    const Bytes sealed(buffer.data().begin(), buffer.data().end());
    // The nonce carries the counter value from before the seal, 9, not the incremented 10.
    EXPECT_EQ(nonce_counter(sealed), 9u);
    EXPECT_EQ(library_aead(false, counting_key(), std::span(sealed).first(NONCE_LEN),
                           std::span(sealed).subspan(NONCE_LEN)),
              plain);
    // Outside the sealed packet every byte is what it was.
    const size_t from = buffer.offset(), to = from + buffer.size();
    for (size_t i = 0; i < storage.size(); ++i) {
      if (i < from || i >= to) ASSERT_EQ(storage[i], before[i]) << "byte " << i;
    }

    // A forged packet is refused and left as it was; the real one opens in place.
    buffer.data().back() ^= 1;
    const Bytes forged(buffer.data().begin(), buffer.data().end());
    auto refused = open_packet_in_place(p.rx, buffer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), CryptoError::decryption_failed());
    EXPECT_TRUE(std::equal(forged.begin(), forged.end(), buffer.data().begin(), buffer.data().end()));
    buffer.data().back() ^= 1;
    auto opened = open_packet_in_place(p.rx, buffer);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    // Opening moves the window back past the nonce and drops the tag, so it starts at the
    // plaintext's original offset again.
    EXPECT_EQ(buffer.offset(), c.at);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.data().begin(), buffer.data().end()));
  }
}

// The 28 bytes of overhead are the 12-byte nonce plus the 16-byte tag; two seals of the same text
// differ because each takes the next counter.
TEST(SessionCrypto, SealLayoutAndCounters) {
  Pair p;
  const Bytes plain{1, 2, 3};
  auto a = seal_packet(p.tx, plain);
  auto b = seal_packet(p.tx, plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), plain.size() + 28);
  EXPECT_EQ(nonce_counter(a.value()), 0u);
  EXPECT_EQ(nonce_counter(b.value()), 1u);
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(p.tx.send_counter, 2u);

  auto opened = open_packet(p.rx, a.value());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), plain);

  // Exactly 28 bytes: an empty plaintext; 27 bytes: refused.
  Bytes empty = p.seal_at(7);
  ASSERT_EQ(empty.size(), 28u);
  auto e = open_packet(p.rx, empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value().empty());
  // Dropping one tag byte makes the packet shorter than nonce plus tag, and that is reported as a
  // decryption failure, not as a separate length error.
  empty.pop_back();
  EXPECT_EQ(open_packet(p.rx, empty).error(), CryptoError::decryption_failed());
}

// UINT64_MAX - 1 is the last counter that can be sealed; the counter then rests at UINT64_MAX, and
// the next seal throws std::logic_error without changing it.
TEST(SessionCrypto, CounterNeverWraps) {
  Pair p;
  p.tx.send_counter = UINT64_MAX - 1;
  auto last = seal_packet(p.tx, {});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(nonce_counter(last.value()), UINT64_MAX - 1);
  EXPECT_EQ(p.tx.send_counter, UINT64_MAX);
  try {
    (void)seal_packet(p.tx, {});
    FAIL() << "sealed past the last counter";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nonce counter overflow");
  }
  EXPECT_EQ(p.tx.send_counter, UINT64_MAX);
}

TEST(SessionCrypto, ReplayWindow) {
  // Each step opens a packet sealed at the given counter and either succeeds or fails with exactly
  // the listed error.
  struct Step {
    std::uint64_t counter;
    std::optional<CryptoError> error;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The receive state expected at the end: bit i of bitmap marks counter highest - i as seen.
    std::uint64_t highest, bitmap;
  };
  // Worked cases: after 5, 7 and 6, highest is 7 and bits 0, 1 and 2 stand for 7, 6 and 5. A jump
  // from 11 to 80 moves the window by 69, so only 80 stays marked; 15, which is 65 below, is
  // outside, while 17, which is 63 below, is accepted.
  const Case cases[] = {
      {"first packet may carry any counter", {{1000, {}}}, 1000, 1},
      {"63 below is inside, 64 below outside",
       {{100, {}}, {37, {}}, {36, CryptoError::outside_replay_window(36, 100)}},
       100, 1 | (std::uint64_t{1} << 63)},
      {"same counter twice", {{5, {}}, {5, CryptoError::replayed(5, 5)}}, 5, 1},
      {"small jump shifts the window",
       {{5, {}}, {7, {}}, {6, {}}, {5, CryptoError::replayed(5, 7)}, {7, CryptoError::replayed(7, 7)}},
       7, 0b111},
      {"jump of 64 or more forgets everything",
       {{10, {}}, {11, {}}, {80, {}}, {15, CryptoError::outside_replay_window(15, 80)}, {17, {}}},
       80, 1 | (std::uint64_t{1} << 63)},
      {"counter 0 first, then the window below it", {{0, {}}, {0, CryptoError::replayed(0, 0)}, {63, {}}}, 63,
       1 | (std::uint64_t{1} << 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (const auto& step : c.steps) {
      const Bytes sealed = p.seal_at(step.counter, Bytes{42});
      // A refused packet must leave highest, bitmap and have_recv exactly as they were.
      const auto before = std::make_tuple(p.rx.recv_highest, p.rx.recv_bitmap, p.rx.have_recv);
      auto r = open_packet(p.rx, sealed);
      if (step.error) {
        ASSERT_FALSE(r.ok()) << step.counter;
        EXPECT_EQ(r.error(), *step.error);
        EXPECT_EQ(std::make_tuple(p.rx.recv_highest, p.rx.recv_bitmap, p.rx.have_recv), before);
      } else {
        ASSERT_TRUE(r.ok()) << step.counter << ": " << r.error().debug();
        EXPECT_EQ(r.value(), Bytes{42});
      }
    }
    EXPECT_EQ(p.rx.recv_highest, c.highest);
    EXPECT_EQ(p.rx.recv_bitmap, c.bitmap);
  }
}

TEST(SessionCrypto, TamperingIsRefusedAndLeavesTheWindow) {
  Pair p;
  // Counter 3 is opened first, giving a window with highest 3 and bitmap 1, which every tampered
  // packet must leave alone.
  ASSERT_TRUE(open_packet(p.rx, p.seal_at(3, Bytes{1})).ok());
  // With 40 bytes of text, bytes 0 to 3 are the nonce prefix, 4 to 11 the counter, 12 to 51 the
  // ciphertext and 52 onward the tag; the positions tested below are the edges of each part.
  const Bytes good = p.seal_at(9, Bytes(40, 0x5a));
  // Nonce prefix, counter, ciphertext, tag.
  for (size_t pos : {size_t{0}, size_t{3}, size_t{4}, size_t{11}, size_t{12}, size_t{51}, size_t{52}, good.size() - 1}) {
    Bytes bad = good;
    bad[pos] ^= 0x01;
    auto r = open_packet(p.rx, bad);
    ASSERT_FALSE(r.ok()) << pos;
    EXPECT_EQ(r.error(), CryptoError::decryption_failed()) << pos;
    EXPECT_EQ(p.rx.recv_highest, 3u);
    EXPECT_EQ(p.rx.recv_bitmap, 1u);
  }
  // The untouched packet still opens, so none of the refusals recorded counter 9.
  EXPECT_TRUE(open_packet(p.rx, good).ok());
  // A packet under another key fails the same way, and before any packet was opened.
  SessionCrypto stranger(Key{}, Key{});
  auto r = open_packet(stranger, good);
  EXPECT_EQ(r.error(), CryptoError::decryption_failed());
  EXPECT_FALSE(stranger.have_recv);
}

// The one-shot message is a 32-byte ephemeral public key followed by an ordinary sealed packet,
// hence 32 + 12 + 16 = 60 bytes of overhead; the server derives the key from its secret and that
// ephemeral key and opens the rest.
TEST(SessionCrypto, OneShotSealOpensOnTheServer) {
  const KeyPair server = generate_keypair();
  for (const Bytes& plain : {Bytes{}, Bytes{'h', 'i'}}) {
    auto sealed = seal_e2e_payload(server.public_key, plain);
    ASSERT_TRUE(sealed.ok());
    const Bytes& m = sealed.value();
    ASSERT_EQ(m.size(), plain.size() + 60);
    Key eph{};
    std::copy(m.begin(), m.begin() + 32, eph.begin());
    SessionCrypto opener(derive_e2e_key(x25519(server.secret, eph)), Key{});
    auto opened = open_packet(opener, std::span(m).subspan(32));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), plain);
  }
  // Each call draws a fresh ephemeral key, so the first 32 bytes differ between two seals of the
  // same text.
  auto a = seal_e2e_payload(server.public_key, Bytes{1});
  auto b = seal_e2e_payload(server.public_key, Bytes{1});
  EXPECT_NE(Bytes(a.value().begin(), a.value().begin() + 32), Bytes(b.value().begin(), b.value().begin() + 32));
}

// message() and fmt formatting must give the same display text, while debug() gives a separate
// structured form naming the kind and its fields.
TEST(CryptoError, DisplayAndDebugForms) {
  struct Case {
    CryptoError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CryptoError::encryption_failed(), "encryption failed", "EncryptionFailed"},
      {CryptoError::decryption_failed(), "decryption failed: invalid ciphertext or key", "DecryptionFailed"},
      {{CryptoError::Kind::InvalidPublicKeyLength, 31}, "invalid public key length: expected 32, got 31",
       "InvalidPublicKeyLength(31)"},
      {{CryptoError::Kind::InvalidNonce}, "invalid nonce in ciphertext", "InvalidNonce"},
      {CryptoError::replayed(5, 9), "replay detected: counter 5 (highest seen 9)", "Replayed { counter: 5, highest: 9 }"},
      {CryptoError::outside_replay_window(36, 100), "nonce counter outside replay window: counter 36, highest 100",
       "OutsideReplayWindow { counter: 36, highest: 100 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace kelvo::core
