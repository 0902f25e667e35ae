// The test relay and target server in one: serves the relay protocol on
// "/kelvo-relay/" over TLS, opens each path's handshake with the server's
// static key, forwards stream 0 to a WireGuard peer over UDP and back, and
// sends the WireGuard credentials once a session's first path is up.
//
// Fault switches, one text datagram each on the control socket:
//   close-path P | close-path all   drop the path's connection(s) at once
//   refuse | refuse-for SECONDS     close the listeners (connects are refused)
//   accept                          listen again
//   inject-malformed                a short message, a bad body, a bad seal and
//                                   a replay on every path
//   send-creds                      the credentials again, on every session
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/core/crypto.hpp"

namespace kelvo::test_relay {

namespace asio = boost::asio;

struct RelayOptions {
  std::vector<asio::ip::tcp::endpoint> listen;
  asio::ip::udp::endpoint wg_peer;
  std::string control_path;  // empty: no control socket
  std::string credentials;   // the WgCredentialsPayload JSON
  bool creds_twice = false;
};

class Relay {
 public:
  Relay(asio::io_context& io, asio::ssl::context& tls, const core::KeyPair& server, RelayOptions options);
  ~Relay();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::test_relay
