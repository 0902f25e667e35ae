// The relay's WebSocket framing: what a client's masked frames read as, in
// whatever chunks they arrive, and the frames it writes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../client_frames.hpp"

namespace kelvo::test_relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reproducible payload bytes: i*7+1 wraps modulo 256, so neighbouring bytes differ and any length
// can be rebuilt for comparison.
Bytes payload_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// A client's frame (masked unless told), with the length in its shortest form.
Bytes client_frame(std::uint8_t first_byte, const Bytes& payload, bool masked = true) {
  Bytes f{first_byte};
  const std::size_t n = payload.size();
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Shortest length form. Lengths under 126 fit the second byte, lengths up to 65535 use marker
  // 126 plus 2 bytes, and larger lengths use 127 plus 8 bytes, most significant first. For
  // example, 126 gives 0x80|126, 0x00, 0x7E.
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    f.insert(f.end(), {static_cast<std::uint8_t>(mask_bit | 126), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n)});
  } else {
    f.push_back(static_cast<std::uint8_t>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.insert(f.end(), key, key + 4);
  // Masking XORs payload byte i with key[i mod 4], and i & 3 is that index.
  for (std::size_t i = 0; i < n; ++i) f.push_back(masked ? payload[i] ^ key[i & 3] : payload[i]);
  return f;
}

// One message as the test sees it, with the payload copied into its own vector so results compare
// by value.
struct Read {
  Opcode opcode;
  Bytes payload;
  bool operator==(const Read&) const = default;
};

// Feeds `bytes` in chunks of at most `chunk` and takes every message out.
std::vector<Read> read_all(ClientFrames& frames, const Bytes& bytes, std::size_t chunk) {
  std::vector<Read> out;
  for (std::size_t at = 0; at < bytes.size();) {
    auto room = frames.room();
    // Each write is bounded by the chunk size, the free room the reader offers and what remains,
    // so a chunk of 1 feeds the stream byte by byte.
    const std::size_t n = std::min({chunk, room.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<long>(at), n, room.begin());
    frames.received(n);
    at += n;
    while (auto m = frames.next()) out.push_back({m->opcode, Bytes(m->payload.begin(), m->payload.end())});
  }
  return out;
}

// Covers each length form at its boundaries (0, 125, 126, 65535 and 70001 bytes), a Text message,
// a fragmented Binary message with a Ping in between, and a Pong and a Close. The Ping must come
// out before the joined Binary message, and every chunk size must yield the same list.
TEST(RelayFrames, ClientMessagesReadWholeInAnyChunks) {
  const Bytes a = payload_of(5), big = payload_of(70001);
  Bytes stream;
  auto add = [&](const Bytes& f) { stream.insert(stream.end(), f.begin(), f.end()); };
  add(client_frame(0x82, {}));
  add(client_frame(0x82, payload_of(125)));
  add(client_frame(0x82, payload_of(126)));
  add(client_frame(0x82, payload_of(65535)));
  add(client_frame(0x82, big));
  add(client_frame(0x81, a));  // Text
  // A fragmented Binary message with a Ping between its fragments.
  add(client_frame(0x02, Bytes(a.begin(), a.begin() + 2)));
  add(client_frame(0x89, {'p'}));
  add(client_frame(0x00, Bytes(a.begin() + 2, a.begin() + 4)));
  add(client_frame(0x80, Bytes(a.begin() + 4, a.end())));
  add(client_frame(0x8A, {}));
  add(client_frame(0x88, {}));
  const std::vector<Read> expected = {
      {Opcode::Binary, {}},         {Opcode::Binary, payload_of(125)}, {Opcode::Binary, payload_of(126)},
      {Opcode::Binary, payload_of(65535)}, {Opcode::Binary, big},     {Opcode::Text, a},
      {Opcode::Ping, {'p'}},        {Opcode::Binary, a},               {Opcode::Pong, {}},
      {Opcode::Close, {}},
  };
  // stream.size() feeds everything at once, while 1 and 7 split headers, extended lengths and mask
  // keys mid-field.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1400}, stream.size()}) {
    SCOPED_TRACE(chunk);
    ClientFrames frames;
    EXPECT_EQ(read_all(frames, stream, chunk), expected);
    EXPECT_FALSE(frames.broken());
  }
}

// Each bad stream is fed whole and must yield no message at all, leaving the reader broken.
TEST(RelayFrames, FramesThatBreakTheRulesEndTheConnection) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"unmasked", client_frame(0x82, {1}, false)},
      {"reserved bit", client_frame(0xC2, {1})},
      {"unknown opcode", client_frame(0x83, {1})},
      {"long control frame", client_frame(0x89, payload_of(126))},
      {"fragmented control frame", client_frame(0x09, {1})},
      {"continuation of nothing", client_frame(0x80, {1})},
      {"new message inside a fragmented one", [] {
         Bytes b = client_frame(0x02, {1});
         Bytes c = client_frame(0x82, {2});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
      {"longer than a message may be", Bytes{0x82, 0x80 | 127, 0, 0, 0, 0, 0x01, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFrames frames;
    EXPECT_TRUE(read_all(frames, c.bytes, c.bytes.size()).empty());
    EXPECT_TRUE(frames.broken());
  }
}

// Server frames carry no mask bit and no key. The lengths 0, 125, 126, 65535 and 65536 sit on each
// boundary of the three length forms.
TEST(RelayFrames, ServerFramesAreUnmaskedWithTheShortestLength) {
  const struct {
    std::size_t n;
    Bytes header;
  } cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes out{0xEE};  // appended behind what is there
    const Bytes payload = payload_of(c.n);
    put_server_frame(out, Opcode::Binary, payload);
    Bytes expected{0xEE};
    expected.insert(expected.end(), c.header.begin(), c.header.end());
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(out, expected);
  }
  // A bodiless Close is exactly the two bytes 0x88 and 0.
  Bytes close;
  put_server_frame(close, Opcode::Close, {});
  EXPECT_EQ(close, (Bytes{0x88, 0}));
}

}  // namespace
}  // namespace kelvo::test_relay
