// A TLS server that echoes, and a TCP server that speaks no TLS.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

struct TlsServerRecord {
  std::vector<ClientHelloInfo> hellos;
  int handshakes = 0;
  int close_notifies = 0;  // connections that ended with the client's close notification
};

// Listens on the loopback address (IPv4 unless `v6`), port chosen by the system.
class TlsServer {
 public:
  explicit TlsServer(TestCert cert, bool v6 = false);
  ~TlsServer();
  std::uint16_t port() const { return port_; }
  const Recorder<TlsServerRecord>& record() const { return record_; }

 private:
  IoThread thread_;
  TestCert cert_;
  Recorder<TlsServerRecord> record_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// Answers every connection with a line of plain HTTP and closes it.
class PlainTcpServer {
 public:
  PlainTcpServer();
  ~PlainTcpServer();
  std::uint16_t port() const { return port_; }

 private:
  IoThread thread_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

}  // namespace kelvo::test_support
