// The secure WebSocket transport that every path of a session runs over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/common/channel.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/transport/tls_config.hpp"
#include "kelvo/transport/transport.hpp"

namespace kelvo::transport {

// One reader task per connection reads the relay's messages into a queue
// bounded in messages and in bytes, so a receive that is abandoned loses
// nothing; a full queue stops the reading. Every operation runs
// on the loop the transport was connected from, which runs its reader too.
// One write (a send, a close or an answer to the relay) at a time.
class WebSocketTransport final : public Transport {
 public:
  struct State;
  explicit WebSocketTransport(std::shared_ptr<State> state);
  ~WebSocketTransport() override;

  // Binary messages only; Text, Ping and Pong from the relay are passed over.
  asio::awaitable<void> send(std::span<const std::uint8_t> message) override;
  // Several messages in one write: they leave together and the call completes
  // once all are written. Each is framed and masked in place in its buffer,
  // whose headroom takes the frame header.
  asio::awaitable<void> send_all(std::span<core::PacketBuffer> messages);
  // The interface's receive, a copy of the message; the data path takes the
  // buffer itself with try_recv.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() override;
  // The next message without waiting, for a task that waits for this
  // connection and other sources at once, polled like a channel: Value with
  // the message in `out`, Empty when nothing has come yet, Closed (and `out`
  // empty) once the relay's messages have ended. A poll throws nothing:
  // messages that ended in a failure read as Closed too, and recv tells the
  // failure. The message comes in a buffer of the transport's pool, with the
  // standard room around it; it goes back to that pool on the transport's loop.
  using Poll = Receiver<core::PacketBuffer>::Poll;
  Poll try_recv(std::optional<core::PacketBuffer>& out);
  // `arrived` is called each time a message or the end of the relay's
  // messages has been queued.
  void on_arrival(std::function<void()> arrived);
  // The bytes of the relay's messages that wait for a receive: at most
  // 16 MiB, however fast the relay sends.
  std::size_t queued_bytes() const;
  // Sends a Close without status; the relay's answer is not waited for.
  asio::awaitable<void> close() override;
  TransportKind kind() const override { return TransportKind::WebSocket; }
  SocketAddr peer_addr() const override;

 private:
  std::shared_ptr<State> state_;
};

// The relay's URL path.
inline constexpr std::string_view RELAY_PATH = "/kelvo-relay/";

// Connects to wss://{host}:{port}/kelvo-relay/ at `relay`. The TLS server
// name is `front_sni` when given, else `host`; the URI and the Host header
// always carry `host`. Throws TransportError.
asio::awaitable<std::unique_ptr<WebSocketTransport>> connect_wss(SocketAddr relay, std::string host,
                                                                 SharedTlsConfig tls,
                                                                 std::optional<std::string> front_sni);

}  // namespace kelvo::transport
