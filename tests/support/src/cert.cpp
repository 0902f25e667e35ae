/*
 * Builds a fresh test certificate with OpenSSL. It has a new P-256 key, a random positive serial,
 * a validity window that is either current or wholly past, subject and issuer names, optional DNS
 * subject alternative names and a SHA-256 signature by its own key. The result holds the PEM
 * certificate and key, the DER bytes, and the SHA-256 of the DER in raw and hex form. OpenSSL
 * objects sit in Owned, so each is freed on every exit, including when check throws.
 */
#include "kelvo/test_support/cert.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace kelvo::test_support {

namespace {

// A unique_ptr whose deleter calls the given OpenSSL free function; the lambda type keeps the
// deleter stateless.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {} failed", what));
}

// Writes object through write into a memory BIO and copies out what it holds. The string owns its
// bytes, so the BIO can be freed on return.
std::string pem_of(void (*write)(BIO*, void*), void* object) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  write(bio.get(), object);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void set_name(X509_NAME* name, const std::string& cn) {
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0) == 1,
        "name");
}

}  // namespace

TestCert make_cert(const CertOptions& options) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Owned<X509, X509_free> cert(X509_new());
  // Version value 2 marks an X.509 v3 certificate, which the extension added below needs.
  X509_set_version(cert.get(), 2);
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 8-byte serial positive when read as a signed DER integer.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  long day = 24 * 3600;
  // An expired certificate runs from 30 days ago to 1 day ago; any other runs from 1 day ago to 30
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.expired ? -30 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.expired ? -day : 30 * day);
  set_name(X509_get_subject_name(cert.get()), options.common_name);
  set_name(X509_get_issuer_name(cert.get()),
           options.issuer_name.empty() ? options.common_name : options.issuer_name);
  X509_set_pubkey(cert.get(), key.get());
  if (!options.dns_names.empty()) {
    std::string san;
    for (const auto& n : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject in the extension context, since it is
    // signed with its own key.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
    check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "subject alternative name");
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCert out;
  out.cert_pem = pem_of([](BIO* b, void* c) { PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert.get());
  out.key_pem = pem_of(
      [](BIO* b, void* k) { PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr); },
      key.get());
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  check(len > 0, "encoding");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  unsigned int digest_len = 0;
  // The fingerprint covers the DER encoding, and sha256_hex gives it as 64 lowercase hex digits.
  EVP_Digest(out.der.data(), out.der.size(), out.sha256.data(), &digest_len, EVP_sha256(), nullptr);
  for (auto b : out.sha256) out.sha256_hex += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kelvo::test_support
