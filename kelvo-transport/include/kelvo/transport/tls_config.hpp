// Every TLS client configuration of the client, and which server
// certificates each accepts. Relays present certificates that chain to no
// public root: a pinned configuration accepts exactly the end-entity
// certificate whose SHA-256 digest is the pin, whatever its chain, names and
// dates. The insecure configuration accepts anything and serves only the
// reachability probe, which sends no user data.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/common/error.hpp"

namespace kelvo::transport {

namespace asio = boost::asio;

class TlsConfigError : public Error {
 public:
  enum class Kind { InvalidConfig };
  static TlsConfigError invalid_config(std::string text);
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  TlsConfigError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

using CertHash = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits (white space around them ignored) into the digest.
// Throws TlsConfigError.
CertHash parse_cert_hash(std::string_view text);

enum class CipherSuite {
  Tls13Aes128GcmSha256,
  Tls13Aes256GcmSha384,
  Tls13Chacha20Poly1305Sha256,
  EcdheEcdsaAes128GcmSha256,
  EcdheRsaAes128GcmSha256,
  EcdheEcdsaChacha20Poly1305Sha256,
  EcdheRsaChacha20Poly1305Sha256,
  EcdheEcdsaAes256GcmSha384,
  EcdheRsaAes256GcmSha384,
};
bool is_tls13(CipherSuite suite);

enum class NamedGroup { X25519, Secp256r1, Secp384r1 };

enum class SignatureScheme {
  EcdsaNistp384Sha384,
  EcdsaNistp256Sha256,
  Ed25519,
  RsaPssSha512,
  RsaPssSha384,
  RsaPssSha256,
  RsaPkcs1Sha512,
  RsaPkcs1Sha384,
  RsaPkcs1Sha256,
};

// The algorithms a configuration offers, each list in the order offered.
struct CryptoProvider {
  std::vector<CipherSuite> cipher_suites;
  std::vector<NamedGroup> kx_groups;
  std::vector<SignatureScheme> signature_schemes;
};
CryptoProvider build_crypto_provider();

// The text of a refused certificate.
inline constexpr std::string_view PIN_MISMATCH = "certificate does not match pinned hash";

struct PinnedCertVerifier {
  CertHash pinned_cert_hash;
  // The end-entity certificate's DER encoding decides alone.
  bool accepts(std::span<const std::uint8_t> cert_der) const;
};
struct InsecureVerifier {};
using CertVerifier = std::variant<PinnedCertVerifier, InsecureVerifier>;
std::string debug_form(const CertVerifier& verifier);

// Immutable once built; shared by every connection made with it.
class TlsClientConfig {
 public:
  TlsClientConfig(CryptoProvider provider, CertVerifier verifier, std::vector<std::string> alpn);
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  const CryptoProvider& provider() const { return provider_; }
  const CertVerifier& verifier() const { return verifier_; }
  const std::vector<std::string>& alpn_protocols() const { return alpn_; }
  // For building streams: each stream takes its own SSL object from the
  // context, which itself is not changed after construction.
  asio::ssl::context& context() const { return context_; }

 private:
  CryptoProvider provider_;
  CertVerifier verifier_;
  std::vector<std::string> alpn_;
  mutable asio::ssl::context context_;
};
using SharedTlsConfig = std::shared_ptr<const TlsClientConfig>;

SharedTlsConfig build_pinned_tls_config(const CertHash& pin);
SharedTlsConfig build_insecure_tls_config();

// Prepares one connection's SSL object: the server name goes into SNI unless
// it is an IP address. False when the name is neither a DNS name nor an IP.
bool set_server_name(SSL* ssl, std::string_view server_name);
bool is_valid_server_name(std::string_view name);

// The text of a failed handshake on `ssl`: the library's text, followed by
// the verifier's reason when the verifier refused the certificate.
std::string handshake_error_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace kelvo::transport
