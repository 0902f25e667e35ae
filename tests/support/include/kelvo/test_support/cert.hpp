// Self-signed certificates made at test time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::test_support {

struct CertOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  // Different from the subject: an issuer nobody knows.
  std::string issuer_name;
  bool expired = false;
};

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> der;
  std::array<std::uint8_t, 32> sha256;
  std::string sha256_hex;  // lower case
};

// An ECDSA P-256 certificate signed by its own key.
TestCert make_cert(const CertOptions& options = {});

}  // namespace kelvo::test_support
