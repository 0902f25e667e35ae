/*
 * Builds the TLS client settings shared by the transports and the checks around them. A
 * CryptoProvider lists the allowed suites, groups and signature schemes; TlsClientConfig turns
 * them into OpenSSL lists on an Asio context and installs verify_server_certificate, which applies
 * the CertVerifier. That callback records a refusal reason on the connection, where
 * handshake_error_text reads it back. Also here are certificate-hash parsing, pin checking, and
 * the server-name validation both transports run before connecting.
 */
#include "kelvo/transport/tls_config.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::transport {

namespace {

// Two bytes that are text on their own: two ASCII characters or one
// two-byte character.
bool is_text_pair(unsigned char a, unsigned char b) {
  // "ab" and the pair 0xc3 0xa9 pass; 0xe2 starts a three-byte character and fails. This lets
  // parse_cert_hash report non-text input apart from a bad hex digit.
  return (a < 0x80 && b < 0x80) || (a >= 0xc2 && a <= 0xdf && b >= 0x80 && b <= 0xbf);
}

// One colon-separated list for each OpenSSL setter in the TlsClientConfig constructor.
struct OpensslNames {
  std::string tls13_suites;
  std::string tls12_suites;
  std::string groups;
  std::string sigalgs;
};

std::string_view openssl_name(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Tls13Aes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::Tls13Aes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::Tls13Chacha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
    case CipherSuite::EcdheEcdsaAes128GcmSha256: return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case CipherSuite::EcdheRsaAes128GcmSha256: return "ECDHE-RSA-AES128-GCM-SHA256";
    case CipherSuite::EcdheEcdsaChacha20Poly1305Sha256: return "ECDHE-ECDSA-CHACHA20-POLY1305";
    case CipherSuite::EcdheRsaChacha20Poly1305Sha256: return "ECDHE-RSA-CHACHA20-POLY1305";
    case CipherSuite::EcdheEcdsaAes256GcmSha384: return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case CipherSuite::EcdheRsaAes256GcmSha384: return "ECDHE-RSA-AES256-GCM-SHA384";
  }
  return {};
}

std::string_view openssl_name(NamedGroup group) {
  switch (group) {
    case NamedGroup::X25519: return "X25519";
    case NamedGroup::Secp256r1: return "P-256";
    case NamedGroup::Secp384r1: return "P-384";
  }
  return {};
}

std::string_view openssl_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaNistp384Sha384: return "ecdsa_secp384r1_sha384";
    case SignatureScheme::EcdsaNistp256Sha256: return "ecdsa_secp256r1_sha256";
    case SignatureScheme::Ed25519: return "ed25519";
    case SignatureScheme::RsaPssSha512: return "rsa_pss_rsae_sha512";
    case SignatureScheme::RsaPssSha384: return "rsa_pss_rsae_sha384";
    case SignatureScheme::RsaPssSha256: return "rsa_pss_rsae_sha256";
    case SignatureScheme::RsaPkcs1Sha512: return "rsa_pkcs1_sha512";
    case SignatureScheme::RsaPkcs1Sha384: return "rsa_pkcs1_sha384";
    case SignatureScheme::RsaPkcs1Sha256: return "rsa_pkcs1_sha256";
  }
  return {};
}

// Colons go only between names, so a list with one entry has none.
void append(std::string& list, std::string_view name) {
  if (!list.empty()) list += ':';
  list += name;
}

OpensslNames openssl_names(const CryptoProvider& provider) {
  OpensslNames names;
  for (auto suite : provider.cipher_suites)
    append(is_tls13(suite) ? names.tls13_suites : names.tls12_suites, openssl_name(suite));
  for (auto group : provider.kx_groups) append(names.groups, openssl_name(group));
  for (auto scheme : provider.signature_schemes) append(names.sigalgs, openssl_name(scheme));
  return names;
}

// Where a connection's verifier leaves its reason for refusing a certificate.
int reason_index() {
  // The index is allocated once, on the first call.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces the library's chain verification: no chain is built and no name
// or date is checked. The handshake signatures are still verified by the TLS
// library against the end-entity certificate's key.
int verify_server_certificate(X509_STORE_CTX* store, void* arg) {
  const auto& verifier = *static_cast<const CertVerifier*>(arg);
  const auto* pinned = std::get_if<PinnedCertVerifier>(&verifier);
  // A verifier other than a pinned one accepts every certificate.
  if (pinned == nullptr) return 1;
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the encoding itself, which OPENSSL_free releases.
  int len = i2d_X509(X509_STORE_CTX_get0_cert(store), &der);
  bool accepted = len > 0 && pinned->accepts({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  if (accepted) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Left on the connection for handshake_error_text to add to the error message.
  SSL_set_ex_data(ssl, reason_index(), const_cast<char*>(PIN_MISMATCH.data()));
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

[[noreturn]] void stop_program(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

SharedTlsConfig build_config(CertVerifier verifier, std::vector<std::string> alpn) {
  return std::make_shared<const TlsClientConfig>(build_crypto_provider(), std::move(verifier),
                                                 std::move(alpn));
}

}  // namespace

TlsConfigError::TlsConfigError(Kind kind, std::string text)
    : Error(fmt::format("invalid TLS config: {}", text)), kind_(kind), text_(std::move(text)) {}

TlsConfigError TlsConfigError::invalid_config(std::string text) {
  return TlsConfigError(Kind::InvalidConfig, std::move(text));
}

// Whitespace is trimmed, then each pair of characters gives one byte of the 32.
CertHash parse_cert_hash(std::string_view text) {
  std::string_view hex = trim_white_space(text);
  // Counts bytes, not characters, so a two-byte character counts as two.
  if (hex.size() != 64)
    throw TlsConfigError::invalid_config(fmt::format("expected 64 hex chars, got {}", hex.size()));
  CertHash out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto a = static_cast<unsigned char>(hex[2 * i]);
    auto b = static_cast<unsigned char>(hex[2 * i + 1]);
    // The text check runs before the digit check so that non-text input gets its own message.
    if (!is_text_pair(a, b)) throw TlsConfigError::invalid_config("non-utf8 hex");
    int hi = hex_digit_value(static_cast<char>(a)), lo = hex_digit_value(static_cast<char>(b));
    if (hi < 0 || lo < 0)
      throw TlsConfigError::invalid_config(fmt::format("invalid hex byte at offset {}", i));
    // For "ab", hi is 10 and lo is 11, giving 171 (0xab).
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_tls13(CipherSuite suite) {
  return suite == CipherSuite::Tls13Aes128GcmSha256 || suite == CipherSuite::Tls13Aes256GcmSha384 ||
         suite == CipherSuite::Tls13Chacha20Poly1305Sha256;
}

// The order within each list is the order OpenSSL and GnuTLS receive them in.
CryptoProvider build_crypto_provider() {
  using S = CipherSuite;
  using G = NamedGroup;
  using Sig = SignatureScheme;
  return CryptoProvider{
      {S::Tls13Aes128GcmSha256, S::Tls13Aes256GcmSha384, S::Tls13Chacha20Poly1305Sha256,
       S::EcdheEcdsaAes128GcmSha256, S::EcdheRsaAes128GcmSha256, S::EcdheEcdsaChacha20Poly1305Sha256,
       S::EcdheRsaChacha20Poly1305Sha256, S::EcdheEcdsaAes256GcmSha384, S::EcdheRsaAes256GcmSha384},
      {G::X25519, G::Secp256r1, G::Secp384r1},
      {Sig::EcdsaNistp384Sha384, Sig::EcdsaNistp256Sha256, Sig::Ed25519, Sig::RsaPssSha512,
       Sig::RsaPssSha384, Sig::RsaPssSha256, Sig::RsaPkcs1Sha512, Sig::RsaPkcs1Sha384,
       Sig::RsaPkcs1Sha256},
  };
}

// Hashes the DER certificate with SHA-256 and compares it in constant time; a failed digest or a
// length other than the pin's is a refusal.
bool PinnedCertVerifier::accepts(std::span<const std::uint8_t> cert_der) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(cert_der.data(), cert_der.size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len != pinned_cert_hash.size())
    return false;
  return CRYPTO_memcmp(digest, pinned_cert_hash.data(), len) == 0;
}

// Writes each pin byte as two lowercase hex digits.
std::string debug_form(const CertVerifier& verifier) {
  if (const auto* pinned = std::get_if<PinnedCertVerifier>(&verifier))
    return fmt::format("PinnedCertVerifier {{ pinned_cert_hash: {:02x} }}",
                       fmt::join(pinned->pinned_cert_hash, ""));
  return "InsecureVerifier";
}

TlsClientConfig::TlsClientConfig(CryptoProvider provider, CertVerifier verifier,
                                 std::vector<std::string> alpn)
    : provider_(std::move(provider)),
      verifier_(std::move(verifier)),
      alpn_(std::move(alpn)),
      context_(asio::ssl::context::tls_client) {
  SSL_CTX* ctx = context_.native_handle();
  OpensslNames names = openssl_names(provider_);
  // The lists are fixed in this file; a library that refuses them is broken.
  if (SSL_CTX_set_ciphersuites(ctx, names.tls13_suites.c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, names.tls12_suites.c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, names.groups.c_str()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, names.sigalgs.c_str()) != 1)
    stop_program("the TLS library lacks the required algorithms");
  // Limits connections to TLS 1.2 and 1.3.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    stop_program("TLS 1.3 / 1.2 must be available");
  // SSL_VERIFY_PEER makes a refusal from the callback below end the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Passes the address of verifier_, which lives as long as this config and therefore its context.
  SSL_CTX_set_cert_verify_callback(ctx, verify_server_certificate, &verifier_);
  std::string wire;
  // ALPN wire form: each name preceded by its length byte, so {"h2", "http/1.1"} becomes
  // 2,"h2",8,"http/1.1".
  for (const auto& proto : alpn_) {
    wire += static_cast<char>(proto.size());
    wire += proto;
  }
  // Unlike the setters above, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0)
    stop_program("the TLS library refused the ALPN list");
}

SharedTlsConfig build_pinned_tls_config(const CertHash& pin) {
  // The pinned configuration offers only http/1.1.
  return build_config(PinnedCertVerifier{pin}, {"http/1.1"});
}

SharedTlsConfig build_insecure_tls_config() { return build_config(InsecureVerifier{}, {"h2", "http/1.1"}); }

bool is_valid_server_name(std::string_view name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  // Any IP literal is accepted as it stands.
  if (!ec) return true;
  // A DNS name holds 1 to 253 characters.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Running one past the end closes the last label; "a..b" and "example.com." both fail on an
  // empty label.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // Each label holds 1 to 63 characters and neither starts nor ends with a hyphen; name[i -
      // label] is its first character.
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Labels may hold letters, digits, hyphens and underscores only.
    if (!alnum && c != '-' && c != '_') return false;
    ++label;
  }
  return true;
}

bool set_server_name(SSL* ssl, std::string_view server_name) {
  if (!is_valid_server_name(server_name)) return false;
  boost::system::error_code ec;
  (void)asio::ip::make_address(server_name, ec);
  // The server name is sent only when the name is not an IP literal.
  if (ec) SSL_set_tlsext_host_name(ssl, std::string(server_name).c_str());
  return true;
}

std::string handshake_error_text(SSL* ssl, const boost::system::error_code& ec) {
  const auto* reason = static_cast<const char*>(SSL_get_ex_data(ssl, reason_index()));
  // Without a recorded reason the handshake error's own text is used.
  if (reason == nullptr) return ec.message();
  return fmt::format("{}: {}", ec.message(), reason);
}

}  // namespace kelvo::transport
