/*
 * Encodes and decodes WebSocket frames. Client frames are built in place: the header is first
 * written to a scratch array to learn its length, then the masking key and header are prepended
 * into the payload buffer's headroom, with the payload masked behind them. put_server_frame writes
 * an unmasked header followed by the payload. WsReader::next parses frames from a byte span,
 * checks each header against the protocol rules, unmasks in place and reassembles fragments. It
 * returns one event per call and reports the bytes consumed through used.
 */
#include "ws_frames.hpp"

#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstring>

#include "kelvo/core/crypto.hpp"

namespace kelvo::transport::detail {

namespace {

using boost::beast::websocket::error;

// XORs `bytes` with the key, repeated; eight bytes at a time, then the rest.
void apply_mask(std::uint8_t* bytes, std::size_t n, const std::uint8_t* key) {
  // The 4-byte key is copied twice into one 64-bit word, so each 8-byte step XORs two key
  // repetitions; memcpy keeps the loads free of alignment concerns.
  std::uint64_t key8;
  std::memcpy(&key8, key, 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&key8) + 4, key, 4);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    word ^= key8;
    std::memcpy(bytes + i, &word, 8);
  }
  // Here i is a multiple of 8, so i & 3 keeps the key's phase; with n = 11, bytes 8, 9 and 10 use
  // key[0], key[1] and key[2].
  for (; i < n; ++i) bytes[i] ^= key[i & 3];
}

bool is_control(WsOpcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

// Accepts opcodes 0–2 (continuation, text, binary) and 8–10 (control); every other value is
// rejected as bad_opcode.
bool is_known(std::uint8_t opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

WsEvent fault(boost::system::error_code ec) { return WsEvent{WsEvent::Kind::Fault, {}, ec}; }

// Writes the header of a whole message of `n` bytes, its length in the
// shortest form, and gives its size; `mask_bit` says whether a masking key
// follows (written by the caller).
std::size_t write_header(std::uint8_t* out, WsOpcode opcode, std::size_t n, std::uint8_t mask_bit) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));  // FIN: the whole message
  // Example: n = 125 fits the 7-bit field, n = 300 takes marker 126 plus two big-endian bytes, and
  // n = 70000 takes marker 127 plus eight bytes.
  if (n < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = static_cast<std::uint8_t>(mask_bit | 126);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = static_cast<std::uint8_t>(mask_bit | 127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return 10;
}

constexpr std::size_t MASK_KEY_LEN = 4;

}  // namespace

// Returns false, leaving the buffer untouched, when the headroom cannot hold the header plus key.
bool put_frame_in_place(core::PacketBuffer& payload, WsOpcode opcode) {
  const std::size_t n = payload.size();
  std::array<std::uint8_t, MAX_CLIENT_FRAME_HEADER> header{};
  const std::size_t len = write_header(header.data(), opcode, n, 0x80);
  if (payload.headroom() < len + MASK_KEY_LEN) return false;
  std::uint8_t* key = payload.prepend(MASK_KEY_LEN);
  core::fill_random(std::span(key, MASK_KEY_LEN));
  // The payload starts right after the freshly prepended key, so masking covers exactly n bytes.
  apply_mask(key + MASK_KEY_LEN, n, key);
  // The header goes in front of the key, giving header, key, then masked payload.
  std::memcpy(payload.prepend(len), header.data(), len);
  return true;
}

void put_frame(std::vector<std::uint8_t>& out, WsOpcode opcode, std::span<const std::uint8_t> payload) {
  core::PacketBuffer frame = core::PacketBuffer::standalone_copy(payload);
  put_frame_in_place(frame, opcode);
  // Appends the finished frame, header and key included, after whatever out already holds.
  out.insert(out.end(), frame.data().begin(), frame.data().end());
}

void put_server_frame(std::vector<std::uint8_t>& out, WsOpcode opcode, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, MAX_CLIENT_FRAME_HEADER> header{};
  // Mask bit 0: no key follows, so the payload is appended unchanged.
  const std::size_t len = write_header(header.data(), opcode, payload.size(), 0);
  out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(len));
  out.insert(out.end(), payload.begin(), payload.end());
}

WsEvent WsReader::next(std::span<std::uint8_t> bytes, std::size_t& used) {
  used = 0;
  // After a fault or a Close has been returned, every further call reports closed.
  if (failed_) return fault(error::closed);
  for (;;) {
    // The header: two bytes, then the extended length.
    std::span<std::uint8_t> rest = bytes.subspan(used);
    // Too few bytes for a header: an empty event asks for more input, and frames already consumed
    // in this call stay counted in used.
    if (rest.size() < 2) return {};
    const bool fin = (rest[0] & 0x80) != 0;
    const std::uint8_t code = rest[0] & 0x0F;
    const bool masked = (rest[1] & 0x80) != 0;
    std::uint64_t length = rest[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (rest.size() < 4) return {};
      length = std::uint64_t{rest[2]} << 8 | rest[3];
      header = 4;
    } else if (length == 127) {
      if (rest.size() < 10) return {};
      length = 0;
      for (int i = 2; i < 10; ++i) length = length << 8 | rest[i];
      header = 10;
    }
    if (masked) header += 4;

    // What the header says must fit what the sender may send.
    failed_ = true;
    if ((rest[0] & 0x70) != 0) return fault(error::bad_reserved_bits);
    if (!is_known(code)) return fault(error::bad_opcode);
    const auto opcode = static_cast<WsOpcode>(code);
    const bool from_client = sender_ == WsSender::Client;
    if (masked && !from_client) return fault(error::bad_masked_frame);
    if (!masked && from_client) return fault(error::bad_unmasked_frame);
    if (is_control(opcode) && !fin) return fault(error::bad_control_fragment);
    if (is_control(opcode) && length > 125) return fault(error::bad_control_size);
    // Lengths must use the shortest form; for example, marker 126 announcing 100 bytes is
    // rejected.
    if ((header == 4 && length < 126) || (header == 10 && length <= 0xFFFF)) return fault(error::bad_size);
    if (opcode == WsOpcode::Continuation && !in_message_) return fault(error::bad_continuation);
    // Control frames may come between fragments, but a new Text or Binary frame may not.
    if (!is_control(opcode) && opcode != WsOpcode::Continuation && in_message_) return fault(error::bad_data_frame);
    const std::uint64_t message_so_far = opcode == WsOpcode::Continuation ? fragments_.size() : 0;
    // Written as a subtraction so it cannot overflow; a continuation is checked against the room
    // left after the fragments gathered so far.
    if (length > max_message_ - message_so_far) return fault(error::message_too_big);
    failed_ = false;

    // A valid header but an incomplete payload: nothing of this frame is consumed until more bytes
    // arrive.
    if (rest.size() < header || rest.size() - header < length) return {};
    const std::span<std::uint8_t> payload = rest.subspan(header, static_cast<std::size_t>(length));
    // Unmasking is done in place, so returned payloads point into the caller's bytes.
    if (masked) apply_mask(payload.data(), payload.size(), rest.data() + header - 4);
    used += header + static_cast<std::size_t>(length);

    switch (opcode) {
      case WsOpcode::Ping:
        return {WsEvent::Kind::Ping, payload, {}};
      case WsOpcode::Pong:
        return {WsEvent::Kind::Pong, payload, {}};
      case WsOpcode::Close:
        failed_ = true;  // nothing after a Close is read
        return {WsEvent::Kind::Close, payload, {}};
      case WsOpcode::Text:
      case WsOpcode::Binary: {
        const auto kind = opcode == WsOpcode::Binary ? WsEvent::Kind::Binary : WsEvent::Kind::Text;
        // An unfragmented message is returned straight from the input span, without copying.
        if (fin) return {kind, payload, {}};
        in_message_ = true;
        message_opcode_ = opcode;
        // The first fragment restarts the reassembly buffer, and the loop moves on to the next
        // frame in the same input.
        fragments_.assign(payload.begin(), payload.end());
        break;  // the rest follows in continuation frames
      }
      case WsOpcode::Continuation:
        fragments_.insert(fragments_.end(), payload.begin(), payload.end());
        if (fin) {
          in_message_ = false;
          const auto kind = message_opcode_ == WsOpcode::Binary ? WsEvent::Kind::Binary : WsEvent::Kind::Text;
          // The event points into fragments_, which the next fragmented message overwrites.
          return {kind, fragments_, {}};
        }
        break;
    }
  }
}

}  // namespace kelvo::transport::detail
