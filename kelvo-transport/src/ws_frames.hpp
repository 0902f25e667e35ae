// The WebSocket frames of the data path (RFC 6455): the frames the transport
// writes, and the reading of the relay's frames into messages; the server's
// side of both serves the tests' relay. No I/O here.
//
// Frame: FIN, three reserved bits, opcode (4 bits); MASK, length (7 bits,
// then 16 or 64 bits when it says 126 or 127); the masking key when MASK is
// set; the payload. A client masks every frame it sends; a server masks
// none. Control frames (Close, Ping, Pong) are never fragmented and carry
// at most 125 bytes; a message may be split over a first frame and
// continuation frames, the last one with FIN set.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::transport::detail {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Two bytes, up to eight of length, four of mask key.
inline constexpr std::size_t MAX_CLIENT_FRAME_HEADER = 14;
// The largest message the relay may send; larger ones end the connection.
inline constexpr std::size_t MAX_MESSAGE = 16 * 1024 * 1024;

// Appends one whole masked frame holding `payload`, with a fresh key.
void put_frame(std::vector<std::uint8_t>& out, WsOpcode opcode, std::span<const std::uint8_t> payload);
// The same in place: the buffer's data, masked, becomes the whole frame;
// false, with nothing changed, when the headroom is not there.
bool put_frame_in_place(core::PacketBuffer& payload, WsOpcode opcode);
// Appends one whole frame holding `payload` as a server sends it: unmasked.
void put_server_frame(std::vector<std::uint8_t>& out, WsOpcode opcode, std::span<const std::uint8_t> payload);

// Whose frames a reader takes: a server's come unmasked, a client's masked.
enum class WsSender { Server, Client };

// What the relay's bytes gave, one at a time.
struct WsEvent {
  enum class Kind {
    None,     // the bytes so far end inside a frame
    Binary,   // a whole Binary message
    Text,     // a whole Text message, passed over
    Ping,     // to be answered with a Pong carrying the same payload
    Pong,
    Close,    // the relay closes; its payload (status and reason) is in `payload`
    Fault,    // a protocol fault; the connection ends with `fault`
  };
  Kind kind = Kind::None;
  std::span<const std::uint8_t> payload;  // valid until the next call
  boost::system::error_code fault;
};

// Reads the peer's frames from the bytes it sent, in order, and puts
// fragmented messages together. The bytes are the caller's; a whole
// single-frame message is handed out where it lies, without a copy (a
// client's is unmasked there).
class WsReader {
 public:
  explicit WsReader(std::size_t max_message = MAX_MESSAGE, WsSender sender = WsSender::Server)
      : max_message_(max_message), sender_(sender) {}

  // The next event from the start of `bytes`, and how many bytes it took
  // (those may be let go). After a Fault nothing more is read.
  WsEvent next(std::span<std::uint8_t> bytes, std::size_t& used);

 private:
  std::size_t max_message_;
  WsSender sender_;
  bool failed_ = false;
  bool in_message_ = false;       // a fragmented message has begun
  WsOpcode message_opcode_ = WsOpcode::Binary;
  std::vector<std::uint8_t> fragments_;
};

}  // namespace kelvo::transport::detail
