// One connected, message-oriented channel to a relay, and the errors of every
// transport operation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/common/net_addr.hpp"

namespace kelvo::transport {

namespace asio = boost::asio;

class TransportError : public Error {
 public:
  enum class Kind {
    ConnectionFailed,
    ConnectionClosed,
    SendFailed,
    ReceiveFailed,
    Tls,
    Quic,
    WebSocket,
    ProbeTimeout,
    AllTransportsFailed,
    Io,
  };

  // For the kinds that carry a text; the others ignore it.
  TransportError(Kind kind, std::string text = {});
  static TransportError io(std::error_code ec);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

enum class TransportKind : std::uint8_t { Tls = 0, Quic = 1, WebSocket = 2 };

// Operations fail by throwing TransportError. send, recv and close may run at
// the same time (one of each); destroying the object drops the connection
// without a closing handshake.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the bytes as one whole message.
  virtual asio::awaitable<void> send(std::span<const std::uint8_t> message) = 0;
  // The next whole message, or none once the peer has closed.
  virtual asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() = 0;
  // Ends the connection politely.
  virtual asio::awaitable<void> close() = 0;
  virtual TransportKind kind() const = 0;
  virtual SocketAddr peer_addr() const = 0;
};

}  // namespace kelvo::transport
