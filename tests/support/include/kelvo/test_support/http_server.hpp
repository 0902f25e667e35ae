// HTTP/1.1 over TLS with scripted answers: a backend's HTTPS API or a relay's
// management endpoint. Every connection carries one request; the script
// decides, per request, what goes back and how the connection ends.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

struct HttpRequest {
  std::string head;          // everything before the empty line, as sent
  std::string method;
  std::string target;
  std::string body;          // as long as its Content-Length says
  std::string header(std::string_view name) const;  // first value, empty when absent
};

struct HttpAction {
  enum class End {
    CloseNotify,  // the TLS close notification, then the TCP close
    Cut,          // the TCP close without a close notification
    HoldOpen,     // nothing more until the client goes
  };
  std::string bytes;         // written exactly as given
  End end = End::CloseNotify;
  bool stall = false;        // write nothing and wait for the client to go
  std::string repeat{};      // after `bytes`, written again and again until the client goes
};

// "HTTP/1.1 {status}\r\nContent-Length: n\r\n\r\n{body}" and a close notification.
HttpAction reply(std::string_view status, std::string_view body,
                 std::string_view content_type = "application/json");
HttpAction stall();

using HttpScript = std::function<HttpAction(const HttpRequest&)>;

struct HttpServerRecord {
  std::vector<ClientHelloInfo> hellos;
  std::vector<HttpRequest> requests;
  int connections = 0;  // accepted TCP connections
  int gone = 0;         // connections the client has ended or dropped
};

// Listens on the loopback address (IPv4 unless `v6`), port chosen by the system.
class HttpServer {
 public:
  HttpServer(TestCert cert, HttpScript script, bool v6 = false);
  ~HttpServer();
  std::uint16_t port() const { return port_; }
  const Recorder<HttpServerRecord>& record() const { return record_; }

 private:
  IoThread thread_;
  TestCert cert_;
  HttpScript script_;
  Recorder<HttpServerRecord> record_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// An HTTP proxy that answers CONNECT and splices every tunnel to the loopback
// port `upstream`, whatever the client asked for.
struct ConnectProxyRecord {
  std::vector<std::string> targets;  // the CONNECT request targets, in order
};

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t upstream);
  ~ConnectProxy();
  std::uint16_t port() const { return port_; }
  const Recorder<ConnectProxyRecord>& record() const { return record_; }

 private:
  IoThread thread_;
  std::uint16_t upstream_;
  Recorder<ConnectProxyRecord> record_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// The certificate of every management endpoint in the tests (pinned by its
// digest), and the fake backend's, for the name "backend.test".
const TestCert& relay_cert();
const TestCert& backend_cert();

// A port on the loopback address where nothing listens.
std::uint16_t closed_loopback_port();

// Puts the calling thread (and the threads it starts afterwards) into a mount
// namespace of its own where the HTTPS client's system CA bundle holds only
// `cert_pem`; done once per process, before the test starts any thread. False
// when the process lacks the right (the caller skips) or trusts another PEM.
bool trust_only_in_own_namespace(const std::string& cert_pem);

}  // namespace kelvo::test_support
