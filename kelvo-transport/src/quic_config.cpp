/*
 * Turns a TLS client configuration into the GnuTLS settings QUIC sessions use. The constructor
 * checks that the provider includes the suite QUIC needs, builds a priority string from its TLS
 * 1.3 suites, groups and signature schemes, allocates certificate credentials that hand
 * verification to verify_quic_certificate, and copies the ALPN list. Any failure aborts the
 * program.
 */
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "quic_native.hpp"

namespace kelvo::transport {

namespace {

std::string_view gnutls_name(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Tls13Aes128GcmSha256: return "AES-128-GCM";
    case CipherSuite::Tls13Aes256GcmSha384: return "AES-256-GCM";
    case CipherSuite::Tls13Chacha20Poly1305Sha256: return "CHACHA20-POLY1305";
    // priority_string passes only TLS 1.3 suites, so this empty result is never used.
    default: return {};  // TLS 1.2 suites have no place in QUIC
  }
}

std::string_view gnutls_name(NamedGroup group) {
  switch (group) {
    case NamedGroup::X25519: return "GROUP-X25519";
    case NamedGroup::Secp256r1: return "GROUP-SECP256R1";
    case NamedGroup::Secp384r1: return "GROUP-SECP384R1";
  }
  return {};
}

std::string_view gnutls_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaNistp384Sha384: return "SIGN-ECDSA-SECP384R1-SHA384";
    case SignatureScheme::EcdsaNistp256Sha256: return "SIGN-ECDSA-SECP256R1-SHA256";
    case SignatureScheme::Ed25519: return "SIGN-EDDSA-ED25519";
    case SignatureScheme::RsaPssSha512: return "SIGN-RSA-PSS-RSAE-SHA512";
    case SignatureScheme::RsaPssSha384: return "SIGN-RSA-PSS-RSAE-SHA384";
    case SignatureScheme::RsaPssSha256: return "SIGN-RSA-PSS-RSAE-SHA256";
    case SignatureScheme::RsaPkcs1Sha512: return "SIGN-RSA-SHA512";
    case SignatureScheme::RsaPkcs1Sha384: return "SIGN-RSA-SHA384";
    case SignatureScheme::RsaPkcs1Sha256: return "SIGN-RSA-SHA256";
  }
  return {};
}

// QUIC's initial packets are protected with this suite: without it no
// connection can start.
bool usable_for_quic(const CryptoProvider& provider) {
  for (auto suite : provider.cipher_suites)
    if (suite == CipherSuite::Tls13Aes128GcmSha256) return true;
  return false;
}

std::string priority_string(const CryptoProvider& provider) {
  // Starts from GnuTLS's defaults with every version, cipher, group and signature removed, then
  // adds back TLS 1.3 and each provider entry; X25519, for example, appends ":+GROUP-X25519".
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:-GROUP-ALL:-SIGN-ALL";
  for (auto suite : provider.cipher_suites)
    if (is_tls13(suite)) p += fmt::format(":+{}", gnutls_name(suite));
  for (auto group : provider.kx_groups) p += fmt::format(":+{}", gnutls_name(group));
  for (auto scheme : provider.signature_schemes) p += fmt::format(":+{}", gnutls_name(scheme));
  // TLS 1.3 middlebox compatibility mode is not used over QUIC.
  return p + ":%DISABLE_TLS13_COMPAT_MODE";
}

[[noreturn]] void stop_program() {
  std::fprintf(stderr, "failed to create QUIC client config\n");
  std::abort();
}

}  // namespace

QuicClientConfig::QuicClientConfig(SharedTlsConfig tls) : tls_(std::move(tls)), native_(new Native) {
  // A missing suite aborts rather than throws, since no QUIC connection could ever start.
  if (!usable_for_quic(tls_->provider())) stop_program();
  if (gnutls_priority_init(&native_->priority, priority_string(tls_->provider()).c_str(), nullptr) != 0 ||
      gnutls_certificate_allocate_credentials(&native_->credentials) != 0)
    stop_program();
  // Every session using these credentials calls verify_quic_certificate during its handshake.
  gnutls_certificate_set_verify_function(native_->credentials, verify_quic_certificate);
  native_->alpn = tls_->alpn_protocols();
}

QuicClientConfig::~QuicClientConfig() {
  // Frees only what the constructor managed to allocate.
  if (native_->credentials != nullptr) gnutls_certificate_free_credentials(native_->credentials);
  if (native_->priority != nullptr) gnutls_priority_deinit(native_->priority);
}

SharedQuicConfig build_quic_client_config(SharedTlsConfig tls) {
  return std::make_shared<const QuicClientConfig>(std::move(tls));
}

}  // namespace kelvo::transport
