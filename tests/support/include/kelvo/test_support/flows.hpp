// Flows opened before the firewall's filters change, to see what they carry
// afterwards: a TCP connection or a connected UDP socket, with both ends.
// Each exchange sends one fresh message each way on every flow and tells
// which arrived, so a flow that goes on, one that carries nothing, and one
// that carries only one way are told apart.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::test_support {

// An address and port as the sockets API takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  static SocketAddress of(const std::string& ip, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

class Flow {
 public:
  // A connection from a socket of the calling thread's namespace to `to`,
  // taken from `listener` (which `to` reaches; it may be of another namespace).
  static Flow tcp(int listener, const SocketAddress& to);
  // A socket of the calling thread's namespace connected to `to`, where the
  // bound `server` receives (it may serve other flows too). One datagram each
  // way is exchanged first, so that the flow is an established one.
  static Flow udp(int server, const SocketAddress& to);

  Flow(Flow&& other) noexcept;
  Flow& operator=(Flow&&) = delete;
  ~Flow();

  const std::string& name() const { return name_; }
  // The end that opened the flow, and the far one.
  int client() const { return client_; }
  int server() const { return server_; }
  // Without waiting; a send the firewall refuses on the spot fails, and what
  // counts is only what arrives.
  void send_to_server(const std::string& text) const;
  void send_to_client(const std::string& text) const;

 private:
  Flow(std::string name, int client, int server, bool owns_server);

  std::string name_;
  int client_ = -1;
  int server_ = -1;
  bool owns_server_ = false;  // the accepted end of a connection, not a shared UDP socket
  // UDP: the client as the server saw it, and the address the server
  // answers from (the one the client sent to, of several it may have).
  SocketAddress answer_to_;
  SocketAddress answer_from_;
};

// What one message each way did.
struct Delivery {
  bool to_server = false;
  bool to_client = false;
  bool operator==(const Delivery&) const = default;
};

struct ExpectedFlow {
  const Flow* flow;
  Delivery expected;
};

// Sends a message each way on every flow, then waits for every message
// expected to arrive (at most `limit`) and then one `window` more, so that a
// message that should not arrive has had every chance to. Gives what each
// flow delivered, in order.
std::vector<Delivery> exchange(const std::vector<ExpectedFlow>& flows, std::chrono::seconds limit,
                               std::chrono::seconds window);

}  // namespace kelvo::test_support
