/*
 * Holds the client's bytes in one buffer, the untaken ones between begin_ and end_: room hands out
 * free space after them for a read, received marks it filled, and next lets the transport's reader
 * take messages from the front. After a Close or a framing fault, next gives nothing more.
 */
#include "client_frames.hpp"

#include <cstring>

namespace kelvo::test_relay {

namespace {

using transport::detail::WsEvent;

constexpr std::size_t READ_ROOM = 32 * 1024;

}  // namespace

std::span<std::uint8_t> ClientFrames::room() {
  // With every byte taken, both marks go back to the front, so nothing needs moving.
  if (begin_ == end_) begin_ = end_ = 0;
  // Compacts only when less than 32 KiB is free at the end; e.g. in the 64 KiB buffer with end_ at
  // 40 KiB, 24 KiB free triggers it.
  if (buf_.size() - end_ < READ_ROOM) {
    // Moves what is left to the front, then grows if a long frame needs it.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // Grows only when a partial frame still leaves less than 32 KiB after moving.
    if (buf_.size() - end_ < READ_ROOM) buf_.resize(end_ + READ_ROOM);
  }
  return std::span(buf_).subspan(end_);
}

void ClientFrames::received(std::size_t n) { end_ += n; }

std::optional<ClientMessage> ClientFrames::next() {
  if (broken_ || closed_) return std::nullopt;
  std::size_t used = 0;
  const WsEvent event = reader_.next(std::span(buf_).subspan(begin_, end_ - begin_), used);
  // begin_ moves by whatever the reader consumed, whichever event it gives.
  begin_ += used;
  switch (event.kind) {
    case WsEvent::Kind::None: return std::nullopt;
    // Sets broken_, so every later call returns nothing.
    case WsEvent::Kind::Fault: broken_ = true; return std::nullopt;
    case WsEvent::Kind::Binary: return ClientMessage{Opcode::Binary, event.payload};
    case WsEvent::Kind::Text: return ClientMessage{Opcode::Text, event.payload};
    case WsEvent::Kind::Ping: return ClientMessage{Opcode::Ping, event.payload};
    case WsEvent::Kind::Pong: return ClientMessage{Opcode::Pong, event.payload};
    // The Close is still handed over once; closed_ stops every call after it.
    case WsEvent::Kind::Close: closed_ = true; return ClientMessage{Opcode::Close, event.payload};
  }
  return std::nullopt;
}

}  // namespace kelvo::test_relay
