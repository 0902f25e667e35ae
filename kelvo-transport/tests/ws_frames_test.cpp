// The WebSocket frames of the data path: what the transport writes, and how
// the relay's bytes are read into messages.
#include "ws_frames.hpp"

#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::transport::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = WsEvent::Kind;
namespace ws_error = boost::beast::websocket;

// A server's frame: unmasked, the length in its shortest form unless told.
Bytes frame(std::uint8_t first, const std::string& payload, int length_bytes = 0) {
  // The first byte holds FIN, the reserved bits and the opcode. For example, 0x82 is FIN plus
  // Binary and 0x02 is Binary without FIN, so a fragment follows.
  Bytes out{first};
  std::size_t n = payload.size();
  // The shortest length form: under 126 fits the seven-bit field, up to 65535 takes 126 plus two
  // bytes, and anything larger takes 127 plus eight bytes. A forced length_bytes writes a longer
  // form than needed, which the reader refuses as bad_size.
  if (length_bytes == 0) length_bytes = n < 126 ? 1 : n <= 0xFFFF ? 2 : 8;
  if (length_bytes == 1) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(length_bytes == 2 ? 126 : 127);
    // The length is written big-endian. For 300 in two bytes, shifts of 8 and then 0 give 0x01,
    // 0x2C.
    for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One event as the reader made it, compared by kind and payload. A Fault carries its error's
// message text as the payload.
struct Seen {
  Kind kind;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Prints only the length and the first 16 bytes, so a 70000-byte payload does not flood a failure
// message.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.kind) << ":" << s.payload.size() << ":" << s.payload.substr(0, 16);
}

// Everything the reader makes of `bytes`, fed `step` bytes at a time, and the
// bytes it never took.
std::pair<std::vector<Seen>, std::size_t> read_all(const Bytes& bytes, std::size_t step,
                                                   std::size_t max = MAX_MESSAGE,
                                                   WsSender sender = WsSender::Server) {
  WsReader reader(max, sender);
  Bytes pending;
  std::vector<Seen> seen;
  std::size_t at = 0;
  for (;;) {
    std::size_t used = 0;
    // The reader is asked before any bytes arrive and again after each feed. The loop drops the
    // `used` bytes from the front of pending, so the next call sees only unread bytes.
    WsEvent event = reader.next(pending, used);
    if (event.kind == Kind::Fault) {
      seen.push_back({Kind::Fault, event.fault.message()});
      break;
    }
    if (event.kind != Kind::None) seen.push_back({event.kind, std::string(event.payload.begin(), event.payload.end())});
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    // Reading stops at Close, so any frame after it stays pending or unfed and is counted in the
    // remainder.
    if (event.kind == Kind::Close) break;
    // Only None brings in the next `step` bytes. With a step of 1, every header and payload
    // arrives spread over many calls.
    if (event.kind == Kind::None) {
      if (at == bytes.size()) break;
      std::size_t n = std::min(step, bytes.size() - at);
      pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
  }
  // The remainder is the bytes fed but not consumed plus the bytes never fed.
  return {seen, pending.size() + (bytes.size() - at)};
}

// Gives the same message text that a reader fault carries, so expected faults compare as strings.
std::string text_of(ws_error::error e) { return boost::system::error_code(e).message(); }

TEST(WsReader, ReadsMessagesWholeHoweverTheBytesArrive) {
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  // Control frames between a message's fragments come out on their own, and the three data
  // fragments join into one Binary payload of "fragments".
  const Bytes stream = join({
      frame(0x82, "one"),                  // Binary
      frame(0x81, "text"),                 // Text, passed over by the transport
      frame(0x89, "beat"),                 // Ping
      frame(0x02, "fr"),                   // Binary, first of three
      frame(0x8A, ""),                     // a Pong between the fragments
      frame(0x00, "ag"),                   // continuation
      frame(0x80, "ments"),                // last continuation
      frame(0x82, mid),                    // 16-bit length
      frame(0x82, big),                    // 64-bit length
      frame(0x82, ""),                     // empty
      frame(0x88, std::string("\x03\xe8", 2) + "bye"),  // Close 1000
      frame(0x82, "after the close"),
  });
  const std::vector<Seen> expected = {
      {Kind::Binary, "one"}, {Kind::Text, "text"}, {Kind::Ping, "beat"},  {Kind::Pong, ""},
      {Kind::Binary, "fragments"}, {Kind::Binary, mid}, {Kind::Binary, big}, {Kind::Binary, ""},
      {Kind::Close, std::string("\x03\xe8", 2) + "bye"},
  };
  // Steps of 1 and 7 cut through headers and payloads; stream.size() hands over every byte at
  // once.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    auto [seen, left] = read_all(stream, step);
    EXPECT_EQ(seen, expected) << "step " << step;
    // The frame after Close is never read, so exactly its bytes remain.
    EXPECT_EQ(left, frame(0x82, "after the close").size()) << "step " << step;
  }
}

TEST(WsReader, ProtocolFaultsEndTheReading) {
  struct Case {
    Bytes bytes;
    ws_error::error fault;
  };
  // A server frame with the mask bit set and a four-byte key after its two header bytes, which a
  // reader of server frames refuses.
  Bytes masked = frame(0x82, "x");
  masked[1] |= 0x80;
  masked.insert(masked.begin() + 2, {1, 2, 3, 4});
  // 0xC2 sets a reserved bit, and 0x83 and 0x8B carry undefined opcodes. A control frame over 125
  // bytes or without FIN is refused, as is a continuation with nothing to continue or a new data
  // frame inside a fragmented message.
  const Case cases[] = {
      {masked, ws_error::error::bad_masked_frame},
      {frame(0xC2, "x"), ws_error::error::bad_reserved_bits},
      {frame(0x83, "x"), ws_error::error::bad_opcode},
      {frame(0x8B, "x"), ws_error::error::bad_opcode},
      {frame(0x89, std::string(126, 'p')), ws_error::error::bad_control_size},
      {frame(0x09, "p"), ws_error::error::bad_control_fragment},
      {frame(0x80, "c"), ws_error::error::bad_continuation},
      {join({frame(0x02, "a"), frame(0x82, "b")}), ws_error::error::bad_data_frame},
      {frame(0x82, "short", 2), ws_error::error::bad_size},
      {frame(0x82, std::string(200, 's'), 8), ws_error::error::bad_size},
      {frame(0x82, std::string(11, 'o')), ws_error::error::message_too_big},
      {join({frame(0x02, std::string(6, 'a')), frame(0x80, std::string(5, 'b'))}), ws_error::error::message_too_big},
  };
  for (const auto& c : cases) {
    // With a limit of 10, an 11-byte frame and fragments of 6 plus 5 both exceed it. Only the last
    // event is checked, because a fault ends the reading.
    auto [seen, left] = read_all(c.bytes, 3, 10);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Seen{Kind::Fault, text_of(c.fault)})) << text_of(c.fault);
  }
}

TEST(WsReader, AClientsFramesAreMaskedAndReadUnmasked) {
  // As the server's side reads them: what the client's side writes.
  Bytes stream;
  // put_frame writes as the client does, masked, so these frames read cleanly only with
  // WsSender::Client.
  put_frame(stream, WsOpcode::Binary, Bytes{'o', 'n', 'e'});
  put_frame(stream, WsOpcode::Ping, {});
  put_frame(stream, WsOpcode::Binary, Bytes(300, 'm'));
  const std::vector<Seen> expected = {{Kind::Binary, "one"}, {Kind::Ping, ""}, {Kind::Binary, std::string(300, 'm')}};
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    auto [seen, left] = read_all(stream, step, MAX_MESSAGE, WsSender::Client);
    EXPECT_EQ(seen, expected) << "step " << step;
    EXPECT_EQ(left, 0u) << "step " << step;
  }
  // An unmasked frame read as coming from a client fails at once with bad_unmasked_frame, and no
  // event comes before the fault.
  auto [seen, left] = read_all(frame(0x82, "x"), 1, MAX_MESSAGE, WsSender::Client);
  EXPECT_EQ(seen, (std::vector<Seen>{{Kind::Fault, text_of(ws_error::error::bad_unmasked_frame)}}));
}

TEST(WsFrames, WrittenFramesAreWholeAndMaskedWithAFreshKey) {
  // Lengths on each side of both edges between the three length forms.
  for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes out;
    put_frame(out, WsOpcode::Binary, payload);
    put_frame(out, WsOpcode::Binary, payload);
    // Two header bytes, then 0, 2 or 8 length bytes, then the four-byte mask key: 6, 8 or 14 bytes
    // in all.
    const std::size_t header = n < 126 ? 6 : n <= 0xFFFF ? 8 : 14;
    ASSERT_EQ(out.size(), 2 * (header + n));
    for (std::size_t copy = 0; copy < 2; ++copy) {
      const std::uint8_t* f = out.data() + copy * (header + n);
      EXPECT_EQ(f[0], 0x82);
      EXPECT_EQ(f[1] & 0x80, 0x80);
      std::uint64_t length = f[1] & 0x7F;
      if (length == 126) length = std::uint64_t{f[2]} << 8 | f[3];
      if (length == 127)
        for (int i = 2, j = 0; j < 8; ++i, ++j) length = (j == 0 ? 0 : length << 8) | f[i];
      EXPECT_EQ(length, n);
      const std::uint8_t* key = f + header - 4;
      Bytes unmasked(n);
      // Each payload byte was XORed with key[i % 4], and XOR with the same key restores it.
      for (std::size_t i = 0; i < n; ++i) unmasked[i] = f[header + i] ^ key[i % 4];
      EXPECT_EQ(unmasked, payload) << n;
    }
    if (n >= 126) {
      // The mask keys of the two copies, the four bytes before each payload, must differ even
      // though the payloads are equal.
      EXPECT_NE(Bytes(out.begin() + header - 4, out.begin() + header),
                Bytes(out.begin() + 2 * header + n - 4, out.begin() + 2 * header + n));
    }
  }
}

TEST(WsFrames, InPlaceFramesAreWrittenInFrontOfThePayloadOrRefused) {
  // As the server's side reads them; the header sizes of every length form.
  core::PacketPool pool(70000);
  for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(n);
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 5);
    core::PacketBuffer buffer = pool.copy_of(payload);
    // The header goes into the headroom before the payload, so the window grows backwards by the
    // header size while the payload stays where it is.
    ASSERT_TRUE(put_frame_in_place(buffer, WsOpcode::Binary));
    const std::size_t header = n < 126 ? 6 : n <= 0xFFFF ? 8 : 14;
    EXPECT_EQ(buffer.offset(), core::PACKET_HEADROOM - header);
    EXPECT_EQ(buffer.size(), header + n);
    // Read back as the server's side would read it, the window holds exactly one whole Binary
    // frame.
    auto [seen, left] = read_all(Bytes(buffer.data().begin(), buffer.data().end()), buffer.size(), MAX_MESSAGE,
                                 WsSender::Client);
    EXPECT_EQ(seen, (std::vector<Seen>{{Kind::Binary, std::string(payload.begin(), payload.end())}}));
    EXPECT_EQ(left, 0u);

    // A window that starts one byte short of the header it needs, for example offset 5 for n = 0,
    // must be refused.
    core::PacketBuffer cramped = core::PacketBuffer::standalone(n + header);
    ASSERT_TRUE(cramped.set_window(header - 1, n));
    EXPECT_FALSE(put_frame_in_place(cramped, WsOpcode::Binary));
    EXPECT_EQ(cramped.offset(), header - 1) << "a refused frame changes nothing";
  }
}

}  // namespace
}  // namespace kelvo::transport::detail
