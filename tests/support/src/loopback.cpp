/*
 * Loopback TLS server plumbing for tests: IoThread runs an io_context on its own thread,
 * listen_loopback binds an ephemeral loopback port, and server_context builds a server TLS context
 * from a test certificate. That context parses each ClientHello into a ClientHelloInfo and passes
 * it to the caller's function, which is stored with its argument in the SSL_CTX's ex_data slot and
 * freed with the context. For ALPN it picks whichever of http/1.1 or h2 the client lists first.
 */
#include "kelvo/test_support/loopback.hpp"

#include <openssl/ssl.h>

namespace kelvo::test_support {

namespace {

// Big-endian two-byte read, e.g. bytes 0x01 0xbb give 443.
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A list of 16-bit values behind a length prefix of `prefix` bytes.
std::vector<std::uint16_t> u16_list(const unsigned char* p, std::size_t len, std::size_t prefix) {
  std::vector<std::uint16_t> out;
  // A trailing odd byte is ignored.
  for (std::size_t i = prefix; i + 1 < len; i += 2) out.push_back(be16(p + i));
  return out;
}

struct HelloHook {
  void (*on_hello)(void*, ClientHelloInfo);
  void* arg;
};

int hello_index() {
  // One slot index for the whole process; its free callback deletes the HelloHook when the SSL_CTX
  // is freed.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* hook, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<HelloHook*>(hook); });
  return index;
}

int capture_hello(SSL* ssl, int*, void*) {
  auto* hook = static_cast<HelloHook*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), hello_index()));
  ClientHelloInfo info;
  const unsigned char* p = nullptr;
  std::size_t len = SSL_client_hello_get0_ciphers(ssl, &p);
  for (auto id : u16_list(p, len, 0))
    if (id != 0x00ff && id != 0x5600) info.cipher_suites.push_back(id);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &len) == 1)
    info.versions = u16_list(p, len, 1);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &p, &len) == 1)
    info.groups = u16_list(p, len, 2);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &len) == 1)
    info.signature_schemes = u16_list(p, len, 2);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1) {
    // ALPN data is a two-byte list length followed by length-prefixed names, hence the start at 2.
    for (std::size_t i = 2; i < len; i += 1 + p[i]) info.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), p[i]);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5)
    info.server_name.assign(reinterpret_cast<const char*>(p + 5), be16(p + 3));
  hook->on_hello(hook->arg, std::move(info));
  // Always lets the handshake go on; the hook only observes.
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The server picks the first protocol it knows of those offered.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), in[i]);
    if (proto == "http/1.1" || proto == "h2") {
      *out = in + i + 1;
      *outlen = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// work_ keeps run() from returning while no work is pending, so it must be declared before
// thread_.
IoThread::IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() { stop(); }

void IoThread::stop() {
  // A second call returns at once because the thread has already been joined.
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
}

asio::ip::tcp::acceptor listen_loopback(asio::io_context& io, bool v6) {
  // Port 0 lets the kernel choose a free port.
  return asio::ip::tcp::acceptor(io, {v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v4::loopback()),
                                      0});
}

asio::ssl::context server_context(const TestCert& cert, void (*on_hello)(void*, ClientHelloInfo), void* arg) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_ex_data(native, hello_index(), new HelloHook{on_hello, arg});
  SSL_CTX_set_client_hello_cb(native, capture_hello, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

}  // namespace kelvo::test_support
