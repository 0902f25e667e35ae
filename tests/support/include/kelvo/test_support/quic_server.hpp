// A QUIC server (TLS 1.3; ALPN "h2", or "http/1.1" when the client offers
// only that) on a loopback UDP port: completes handshakes and records what
// each client did.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>

#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

struct QuicServerRecord {
  int handshakes = 0;
  std::vector<std::string> alpn;          // negotiated, per handshake
  std::vector<std::string> server_names;  // sent by the client, per handshake
  int streams_finished = 0;               // client streams that ended with a FIN
  std::string stream_data;                // everything clients sent on streams
};

class QuicServer {
 public:
  // On 127.0.0.1, at `port` (0: chosen by the system). Throws when the port is taken.
  explicit QuicServer(TestCert cert, std::uint16_t port = 0);
  ~QuicServer();
  std::uint16_t port() const { return port_; }
  const Recorder<QuicServerRecord>& record() const { return record_; }

  struct Impl;

 private:
  IoThread thread_;
  Recorder<QuicServerRecord> record_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace kelvo::test_support
