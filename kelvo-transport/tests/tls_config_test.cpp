/*
 * Tests the TLS configuration helpers. It covers parsing a 64-digit hex certificate pin into a
 * CertHash, with the exact error text for each malformed form, and the fixed cipher, group and
 * signature lists of the crypto provider. It also checks how the pinned and insecure client
 * configurations differ and which server names are accepted.
 */
#include "kelvo/transport/tls_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvo::transport {
namespace {

// Sixty-four hex digits in mixed case; expected_hash holds the 32 bytes they spell, pair by pair,
// so case does not change a byte.
const std::string HEX = "00112233445566778899aabbccddeeff0123456789abcdefFEDCBA9876543210";

CertHash expected_hash() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
}

// Replaces the two bytes at 2*index; every pair given here is two bytes long, so the length stays
// 64 and a two-byte character takes exactly one pair's place.
std::string with_pair(std::size_t index, const std::string& pair) {
  std::string s = HEX;
  s.replace(2 * index, 2, pair);
  return s;
}

TEST(ParseCertHash, AcceptsDigitsOfEitherCaseWithSurroundingWhiteSpace) {
  // White space is trimmed at either end, including non-ASCII spaces such as no-break, ideographic
  // and em space encoded as UTF-8.
  for (const std::string& text : {HEX, " " + HEX + "\n", "\t" + HEX + "\r\n", "\u00a0" + HEX + "\u3000",
                                  std::string("\u2003") + HEX}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_cert_hash(text), expected_hash());
  }
  std::string upper = HEX;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_cert_hash(upper), expected_hash());
}

TEST(ParseCertHash, RefusesMalformedTextWithItsMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lengths count bytes after trimming, so white space alone reports 0, and offsets are indexes of
  // byte pairs into the 32-byte hash.
  const Case cases[] = {
      {"", "invalid TLS config: expected 64 hex chars, got 0"},
      {"   \n", "invalid TLS config: expected 64 hex chars, got 0"},
      {HEX.substr(0, 62), "invalid TLS config: expected 64 hex chars, got 62"},
      {HEX.substr(0, 63), "invalid TLS config: expected 64 hex chars, got 63"},
      {HEX + "0", "invalid TLS config: expected 64 hex chars, got 65"},
      {with_pair(10, "zz"), "invalid TLS config: invalid hex byte at offset 10"},
      {with_pair(0, "0g"), "invalid TLS config: invalid hex byte at offset 0"},
      {with_pair(31, "+f"), "invalid TLS config: invalid hex byte at offset 31"},
      // One two-byte character on a pair is text, but not hexadecimal.
      {with_pair(5, "\u00e9"), "invalid TLS config: invalid hex byte at offset 5"},
      // A three-byte character cuts across pairs.
      {HEX.substr(0, 61) + "\u20ac", "invalid TLS config: non-utf8 hex"},
      // Length counts bytes: 62 hex digits and one two-byte character.
      {HEX.substr(0, 62) + "\u00e9", "invalid TLS config: invalid hex byte at offset 31"},
  };
  // Each case must throw a TlsConfigError of kind InvalidConfig; returning normally is itself a
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_cert_hash(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TlsConfigError& e) {
      EXPECT_EQ(e.kind(), TlsConfigError::Kind::InvalidConfig);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(CryptoProvider, OffersTheFixedListsInOrder) {
  using S = CipherSuite;
  using Sig = SignatureScheme;
  // The order of each list is checked, not only its members.
  CryptoProvider p = build_crypto_provider();
  EXPECT_EQ(p.cipher_suites,
            (std::vector<S>{S::Tls13Aes128GcmSha256, S::Tls13Aes256GcmSha384, S::Tls13Chacha20Poly1305Sha256,
                            S::EcdheEcdsaAes128GcmSha256, S::EcdheRsaAes128GcmSha256,
                            S::EcdheEcdsaChacha20Poly1305Sha256, S::EcdheRsaChacha20Poly1305Sha256,
                            S::EcdheEcdsaAes256GcmSha384, S::EcdheRsaAes256GcmSha384}));
  EXPECT_EQ(p.kx_groups, (std::vector<NamedGroup>{NamedGroup::X25519, NamedGroup::Secp256r1, NamedGroup::Secp384r1}));
  EXPECT_EQ(p.signature_schemes,
            (std::vector<Sig>{Sig::EcdsaNistp384Sha384, Sig::EcdsaNistp256Sha256, Sig::Ed25519, Sig::RsaPssSha512,
                              Sig::RsaPssSha384, Sig::RsaPssSha256, Sig::RsaPkcs1Sha512, Sig::RsaPkcs1Sha384,
                              Sig::RsaPkcs1Sha256}));
}

TEST(TlsClientConfig, PinnedAndInsecureDifferInVerifierAndAlpn) {
  // Pinned offers only http/1.1 while insecure also offers h2; the debug form prints the pin in
  // lowercase hex, although HEX had upper-case digits.
  auto pinned = build_pinned_tls_config(expected_hash());
  EXPECT_EQ(pinned->alpn_protocols(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(debug_form(pinned->verifier()),
            "PinnedCertVerifier { pinned_cert_hash: "
            "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210 }");
  auto insecure = build_insecure_tls_config();
  EXPECT_EQ(insecure->alpn_protocols(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(debug_form(insecure->verifier()), "InsecureVerifier");
  // Both protocol bounds are read from the OpenSSL context under the pinned configuration.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(pinned->context().native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(pinned->context().native_handle()), TLS1_3_VERSION);
}

TEST(ServerName, AcceptsDnsNamesAndAddressesOnly) {
  // IP literals of either family count as valid names; a trailing dot, a port, a space, a
  // non-ASCII letter or a label starting or ending with a hyphen do not.
  for (const char* good : {"localhost", "relay-1.example.com", "a_b.example", "127.0.0.1", "::1", "x"})
    EXPECT_TRUE(is_valid_server_name(good)) << good;
  for (const char* bad : {"", "bad host", "-lead.example", "trail-.example", "a..b", "example.com.", "h\u00e9.example",
                          "host:443"})
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
}

}  // namespace
}  // namespace kelvo::transport
