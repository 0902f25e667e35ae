// The test relay and target server in one: serves the relay protocol on
// "/kelvo-relay/" over TLS, opens each path's handshake with the server's
// static key, forwards stream 0 to a WireGuard peer over UDP and back, and
// sends the WireGuard credentials once a session's first path is up.
//
// Threads, so that the relay is never what limits a tunnel measured through
// it: each listener's connections (TLS, WebSocket, the path's uplink) run on
// a thread of that listener; the datagrams from the peer (the downlink) on a
// thread of their own; accepting, the fault switches and the reorder flush
// on the caller's event loop. A session's state is shared by its paths and
// the downlink under the session's lock; the uplink datagrams a path
// released go out in the same order through the session's send turn.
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
  // `io` runs on the caller's thread; the relay's own threads start here.
  Relay(asio::io_context& io, asio::ssl::context& tls, const core::KeyPair& server, RelayOptions options);
  // Stops and joins the relay's threads; call it once `io` has stopped.
  ~Relay();

 private:
  struct Worker;
  struct State;
  std::vector<std::unique_ptr<Worker>> listeners_;  // one per listen endpoint
  std::unique_ptr<Worker> downlink_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::test_relay
