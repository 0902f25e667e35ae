// The GnuTLS side of a QUIC client configuration.
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

#include "kelvo/transport/quic.hpp"

namespace kelvo::transport {

struct QuicClientConfig::Native {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
};

// Called by GnuTLS with the server's certificates during a handshake.
int verify_quic_certificate(gnutls_session_t session);

}  // namespace kelvo::transport
