// A WebSocket-over-TLS relay on "/kelvo-relay/" (any other path is refused
// with 404): echoes Binary messages, can greet with a script of messages,
// can misbehave on the upgrade or stay silent, records what every connection
// sent, and lets a test send on any connection, close it or drop it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <utility>

#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

struct RelayMessage {
  // Close: a Close message (status "normal"); Drop: the TCP connection is
  // closed without one; CloseAndHold: a Close message and nothing after it,
  // not even the end of the TLS stream (with `deaf`, the connection then
  // stays open until the server goes).
  enum class Kind { Text, Binary, Ping, Close, Drop, CloseAndHold };
  Kind kind;
  std::string data;
};

struct WssRelayOptions {
  enum class Upgrade {
    Accept,
    NotFound,      // an HTTP 404 answer
    WrongAccept,   // 101 with an accept key that does not match
    NotHttp,       // a line of text, then the connection is closed
  };
  Upgrade upgrade = Upgrade::Accept;
  // Sent right after the upgrade, before anything is echoed.
  std::vector<RelayMessage> greeting;
  bool echo = true;
  // Whether the record keeps each Binary payload (only counts otherwise).
  bool keep_payloads = true;
  // Accepts TCP connections and never answers (no TLS, no upgrade), keeping
  // them open until the server goes.
  bool silent = false;
  // Reads nothing after the upgrade (a client's Close goes unanswered),
  // keeping the connection open until the server goes.
  bool deaf = false;
};

struct UpgradeRequest {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
};

// One upgraded connection.
struct RelayConnection {
  std::vector<std::string> binary;  // payloads received, in order (when kept)
  bool close_received = false;
  bool ended = false;  // the connection is over
};

struct WssRelayRecord {
  int accepted = 0;  // TCP connections
  std::vector<ClientHelloInfo> hellos;
  std::vector<UpgradeRequest> requests;
  std::vector<std::string> binary;  // payloads received
  std::size_t binary_count = 0;
  std::vector<std::string> pongs;
  int closes = 0;           // Close messages received from clients
  int sessions_ended = 0;   // upgraded connections that are over, however they ended
  int close_codes_sent = 0; // of those, how many carried a status code
  std::vector<RelayConnection> connections;  // in upgrade order
};

class WssRelayServer {
 public:
  explicit WssRelayServer(TestCert cert, WssRelayOptions options = {}, bool v6 = false);
  ~WssRelayServer();
  std::uint16_t port() const { return port_; }
  const Recorder<WssRelayRecord>& record() const { return record_; }

  // Queues `message` on upgraded connection `index` (of record().connections)
  // behind what the relay already has to send there.
  void send(std::size_t index, RelayMessage message);

  struct Peer;

 private:
  IoThread thread_;
  TestCert cert_;
  WssRelayOptions options_;
  Recorder<WssRelayRecord> record_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  // On the server's thread only.
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<asio::ip::tcp::socket> silent_;
};

}  // namespace kelvo::test_support
