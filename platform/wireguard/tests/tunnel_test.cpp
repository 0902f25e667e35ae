// Two of our tunnels against each other: handshake, data, queueing, errors.
#include "tunnel_pair.hpp"

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard::testing {
namespace {

TEST(WgTunnel, HandshakeCarriesPacketsBothWaysPadded) {
  TunnelPair pair;
  pair.handshake(ipv4_packet(8));

  // 1380 payload bytes after the 20-byte header make 1400. Sealed, that becomes a 16-byte
  // transport header, then the body padded to a multiple of 16 (1408), then a 16-byte tag.
  const Packet v4 = ipv4_packet(1380);
  const Out sealed = pair.encap(*pair.a, v4);
  ASSERT_EQ(sealed.kind, WgResultKind::ToNetwork);
  EXPECT_EQ(sealed.bytes.size(), 16 + 1408 + 16);  // 1400 bytes padded to 1408
  const Out v4_in = pair.decap(*pair.b, sealed.bytes);
  EXPECT_EQ(v4_in.kind, WgResultKind::ToTunnelV4);
  EXPECT_EQ(v4_in.bytes, v4);
  // The source is read from the delivered inner packet's header, which holds ipv4_packet's fixed
  // sender.
  EXPECT_EQ(v4_in.source, "10.0.0.2");

  const Packet v6 = ipv6_packet(33);
  const Out back = pair.encap(*pair.b, v6);
  ASSERT_EQ(back.kind, WgResultKind::ToNetwork);
  // 40 + 33 = 73 bytes pad up to 80, between the same 16-byte header and 16-byte tag.
  EXPECT_EQ(back.bytes.size(), 16 + 80 + 16);
  const Out v6_in = pair.decap(*pair.a, back.bytes);
  EXPECT_EQ(v6_in.kind, WgResultKind::ToTunnelV6);
  EXPECT_EQ(v6_in.bytes, v6);
  EXPECT_EQ(v6_in.source, "fd00::2");
}

TEST(WgTunnel, PacketsSealedInPlaceWithRoomInFrontLeaveTheRoomAsItWas) {
  // As the pumps seal: the packet in a larger buffer, its transport header
  // written into the 16 bytes before it, and more room in front of that.
  TunnelPair pair;
  pair.handshake(ipv4_packet(8));
  for (const std::size_t room : {std::size_t{0}, std::size_t{20}, std::size_t{64}, std::size_t{96}}) {
    SCOPED_TRACE(fmt::format("room in front: {}", room));
    const Packet packet = ipv4_packet(1380);
    // The area holds the room, the 16-byte header slot, the packet and 200 spare bytes behind it.
    // Only the header slot and the sealed body may change.
    Packet area(room + 16 + packet.size() + 200);
    // The filler depends on position, so a stray write of zeros or of shifted bytes into the room
    // or the tail shows as a mismatch.
    for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i * 11 + 5);
    std::copy(packet.begin(), packet.end(), area.begin() + static_cast<std::ptrdiff_t>(room + 16));
    const Packet before = area;
    // The source span lies inside area itself, so sealing happens in place. The third argument is
    // the offset in area where the sealed message begins, header first.
    const Out sealed =
        out_of(pair.a->encapsulate(Bytes(area).subspan(room + 16, packet.size()), area, room));
    ASSERT_EQ(sealed.kind, WgResultKind::ToNetwork);
    ASSERT_EQ(sealed.bytes.size(), 16 + 1408 + 16);
    EXPECT_EQ(Packet(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(room)),
              Packet(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(room)));
    // Everything from the end of the sealed message (room + 1440) to the area's end must still
    // match.
    const auto end = static_cast<std::ptrdiff_t>(room + sealed.bytes.size());
    EXPECT_EQ(Packet(area.begin() + end, area.end()), Packet(before.begin() + end, before.end()));
    EXPECT_EQ(pair.decap(*pair.b, sealed.bytes).bytes, packet);
  }
  // An offset past the area's end gives nothing rather than writing anywhere.
  Packet small(8);
  // Offset 9 lies past an 8-byte area, so encapsulate reports the error instead of sealing.
  EXPECT_EQ(pair.a->encapsulate(ipv4_packet(8), small, 9).error, WgError::DestinationBufferTooSmall);
}

TEST(WgTunnel, QueuedPacketsComeOutOnePerEmptyDatagramOldestDroppedWhenFull) {
  TunnelPair pair;
  // This is ten more than the queue holds, so exactly ten must be dropped. Each packet's fill byte
  // is its send index.
  const std::size_t sent = MAX_QUEUED_PACKETS + 10;
  Packet init;
  for (std::size_t i = 0; i < sent; ++i) {
    const Out r = pair.encap(*pair.a, ipv4_packet(4, static_cast<std::uint8_t>(i)));
    if (i == 0) init = r.bytes;
    // Only the first send starts a handshake. While it is pending, every later packet is only
    // queued.
    EXPECT_EQ(r.kind, i == 0 ? WgResultKind::ToNetwork : WgResultKind::Done) << i;
  }
  // An empty datagram asks A to drain its queue. With no session yet, there is nothing to send.
  EXPECT_EQ(pair.decap(*pair.a, {}).kind, WgResultKind::Done);  // nothing can be sent yet
  const Out response = pair.decap(*pair.b, init);

  std::vector<std::uint8_t> fills;
  // Finishing the handshake returns the first queued packet sealed. Each further empty datagram
  // returns the next one, until Done.
  Out r = pair.decap(*pair.a, response.bytes);
  while (r.kind == WgResultKind::ToNetwork) {
    fills.push_back(pair.decap(*pair.b, r.bytes).bytes.back());
    r = pair.decap(*pair.a, {});
  }
  EXPECT_EQ(r.kind, WgResultKind::Done);
  ASSERT_EQ(fills.size(), MAX_QUEUED_PACKETS);
  // The oldest are dropped: of MAX_QUEUED_PACKETS + 10 offered, fills 0 to 9 are gone, so delivery
  // starts at fill 10 and ends at the last one sent.
  EXPECT_EQ(fills.front(), 10);
  EXPECT_EQ(fills.back(), static_cast<std::uint8_t>(sent - 1));
}

TEST(WgTunnel, QueuedPacketsTooLargeForTheBufferAreDroppedSoTheDrainEnds) {
  test_support::LogCapture logs;
  TunnelPair pair;
  const Out init = pair.encap(*pair.a, ipv4_packet(8, 1));
  // Two 220-byte packets and then a 28-byte one wait behind the packet that started the handshake.
  for (std::uint8_t fill : {2, 3}) EXPECT_EQ(pair.encap(*pair.a, ipv4_packet(200, fill)).kind, WgResultKind::Done);
  EXPECT_EQ(pair.encap(*pair.a, ipv4_packet(8, 4)).kind, WgResultKind::Done);
  const Out first = pair.decap(*pair.a, pair.decap(*pair.b, init.bytes).bytes);
  EXPECT_EQ(pair.decap(*pair.b, first.bytes).bytes, ipv4_packet(8, 1));

  // Drained through a buffer that the two large packets can never fit.
  Packet small(100);
  // Each 220-byte packet seals to 16 + 224 + 16 = 256 bytes, more than 100. The 28-byte one needs
  // 16 + 32 + 16 = 64 and fits.
  auto drain = [&] { return out_of(pair.a->decapsulate(std::nullopt, {}, small)); };
  // Each too-large packet is dropped on its own drain call with an error, so the queue keeps
  // moving instead of stalling on its head.
  EXPECT_EQ(drain().error, "DestinationBufferTooSmall");
  EXPECT_EQ(drain().error, "DestinationBufferTooSmall");
  const Out fits = drain();
  ASSERT_EQ(fits.kind, WgResultKind::ToNetwork);
  EXPECT_EQ(pair.decap(*pair.b, fits.bytes).bytes, ipv4_packet(8, 4));
  // All queued packets are gone, so the drain ends.
  EXPECT_EQ(drain().kind, WgResultKind::Done);
  const std::string dropped =
      "DEBUG kelvo_wireguard::tunnel: queued packet does not fit the destination buffer, dropped len=220 buffer=100 "
      "dropped=";
  // There is one log line per drop. The trailing number is the running total of packets dropped.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{dropped + "1", dropped + "2"}));
}

TEST(WgTunnel, ResponderSendsOnlyAfterTheInitiatorConfirms) {
  TunnelPair pair;
  const Out init = pair.encap(*pair.a, ipv4_packet(8));
  const Out response = pair.decap(*pair.b, init.bytes);
  // Without the initiator's first message B has no session to send on: the
  // packet waits (and B starts a handshake of its own).
  const Packet early = ipv4_packet(8, 0x42);
  EXPECT_EQ(pair.encap(*pair.b, early).bytes.size(), INITIATION_LEN);
  // Draining before B's session is confirmed gives nothing.
  EXPECT_EQ(pair.decap(*pair.b, {}).kind, WgResultKind::Done);
  const Out data = pair.decap(*pair.a, response.bytes);
  // A's first data message is what confirms B's session and lets B's queue drain.
  EXPECT_EQ(pair.decap(*pair.b, data.bytes).kind, WgResultKind::ToTunnelV4);
  const Out queued = pair.decap(*pair.b, {});
  ASSERT_EQ(queued.kind, WgResultKind::ToNetwork);
  EXPECT_EQ(pair.decap(*pair.a, queued.bytes).bytes, early);
  // The queue held only the early packet.
  EXPECT_EQ(pair.decap(*pair.b, {}).kind, WgResultKind::Done);
  pair.expect_traffic();
}

TEST(WgTunnel, InitiationsThatCrossStillGiveWorkingSessions) {
  TunnelPair pair;
  // Each side starts a handshake before hearing from the other, then answers the other's
  // initiation as responder. The sessions that result must carry both first packets.
  const Out init_a = pair.encap(*pair.a, ipv4_packet(8, 1));
  const Out init_b = pair.encap(*pair.b, ipv4_packet(8, 2));
  const Out resp_b = pair.decap(*pair.b, init_a.bytes);
  const Out resp_a = pair.decap(*pair.a, init_b.bytes);
  const Out data_a = pair.decap(*pair.a, resp_b.bytes);
  const Out data_b = pair.decap(*pair.b, resp_a.bytes);
  EXPECT_EQ(pair.decap(*pair.b, data_a.bytes).bytes, ipv4_packet(8, 1));
  EXPECT_EQ(pair.decap(*pair.a, data_b.bytes).bytes, ipv4_packet(8, 2));
  pair.expect_traffic();
}

TEST(WgTunnel, PresharedKeyMustMatch) {
  Key psk{};
  psk.fill(7);
  PairOptions options;
  options.psk_a = psk;
  options.psk_b = psk;
  TunnelPair same(options);
  same.handshake();

  // The second pair differs only in the first byte of B's preshared key. A notices this when the
  // sealed part of the response fails to open.
  options.psk_b->at(0) = 8;
  TunnelPair differ(options);
  const Out init = differ.encap(*differ.a, ipv4_packet(8));
  const Out response = differ.decap(*differ.b, init.bytes);
  EXPECT_EQ(differ.decap(*differ.a, response.bytes).error, "InvalidAeadTag");
}

TEST(WgTunnel, RefusesUnusableConfiguration) {
  const X25519Pair keys = x25519_generate();
  struct Case {
    Key peer;
    std::uint32_t index;
    std::string message;
  } cases[] = {
      {Key{}, 1, "the peer public key is not a usable X25519 key"},
      {x25519_generate().public_key, MAX_TUNNEL_INDEX + 1, "tunnel index 16777216 does not fit in 24 bits"},
  };
  for (const Case& c : cases) {
    try {
      // Construction must throw an Error with exactly the case's message. If it returns instead,
      // the failure is recorded with that message.
      new_wg_tunnel({keys.private_key, c.peer, std::nullopt, std::nullopt, c.index, nullptr, nullptr});
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Recomputes mac1 after a test changed a handshake message, as an attacker
// who knows the receiver's public key can.
void remac(Packet& msg, const Key& receiver_public) {
  // The mac1 key is the hash of LABEL_MAC1 and the receiver's public key, and the MAC covers every
  // byte before mac1. So the altered message passes mac1 and reaches the checks behind it.
  const Mac m = mac(hash({as_bytes(LABEL_MAC1), receiver_public}), Bytes(msg).first(wire::mac1_offset(msg.size())));
  std::copy(m.begin(), m.end(), msg.begin() + static_cast<std::ptrdiff_t>(wire::mac1_offset(msg.size())));
}

TEST(WgTunnel, BadHandshakeMessagesGiveTheirErrors) {
  TunnelPair pair;
  const Packet init = pair.encap(*pair.a, ipv4_packet(8)).bytes;
  // Only the private key of strangers is used. As the sender to B, it is a static key B does not
  // expect.
  TunnelPair strangers;  // a tunnel whose static key B does not know
  auto stranger_init = [&] {
    // Tunnel c targets B's real public key, so its initiation passes mac1 and fails only at the
    // peer check.
    WgTunnel c({strangers.a_keys.private_key, pair.b_keys.public_key, std::nullopt, std::nullopt, 3, nullptr,
                &pair.clock});
    Packet buf(256);
    const WgResult r = c.encapsulate(ipv4_packet(8), buf);
    return Packet(r.packet.begin(), r.packet.end());
  };
  // Receiver indices put the tunnel index above the low byte. 2 << 8 names B's own tunnel (index
  // 2) with no handshake pending, and 9 << 8 names a tunnel that is not B's.
  struct Case {
    std::string name;
    std::function<Packet()> make;
    std::string error;
  } cases[] = {
      {"too short", [] { return Packet{1, 0}; }, "InvalidPacket"},
      {"unknown type", [&] { Packet m = init; m[0] = 5; return m; }, "InvalidPacket"},
      {"reserved byte set", [&] { Packet m = init; m[2] = 1; return m; }, "InvalidPacket"},
      {"initiation cut short", [&] { return Packet(init.begin(), init.end() - 1); }, "InvalidPacket"},
      {"mac1 wrong", [&] { Packet m = init; m[wire::mac1_offset(m.size())] ^= 1; return m; }, "InvalidMac"},
      {"static sealed wrong", [&] { Packet m = init; m[wire::INIT_STATIC] ^= 1; remac(m, pair.b_keys.public_key); return m; }, "InvalidAeadTag"},
      {"unknown static key", stranger_init, "WrongKey"},
      {"response to nothing", [&] { Packet m(RESPONSE_LEN); m[0] = 2; wire::write_le32(&m[8], 2 << 8); return m; }, "UnexpectedPacket"},
      {"response to another tunnel", [&] { Packet m(RESPONSE_LEN); m[0] = 2; wire::write_le32(&m[8], 9 << 8); return m; }, "WrongIndex"},
      {"cookie reply to nothing", [&] { Packet m(COOKIE_REPLY_LEN); m[0] = 3; wire::write_le32(&m[4], 2 << 8); return m; }, "UnexpectedPacket"},
  };
  for (const Case& c : cases) {
    // None of these cases may disturb the genuine initiation that is checked next.
    EXPECT_EQ(pair.decap(*pair.b, c.make()).error, c.error) << c.name;
  }
  // The genuine initiation still works after all that, once; a replay is refused.
  EXPECT_EQ(pair.decap(*pair.b, init).bytes.size(), RESPONSE_LEN);
  // The same initiation again carries a timestamp B has already accepted.
  EXPECT_EQ(pair.decap(*pair.b, init).error, "ReplayedTimestamp");
}

TEST(WgTunnel, BadTransportMessagesGiveTheirErrors) {
  TunnelPair pair;
  pair.handshake();
  const Packet good = pair.encap(*pair.a, ipv4_packet(40)).bytes;
  // This message has a higher counter than good and is kept to show it still opens after good.
  const Packet later = pair.encap(*pair.a, ipv4_packet(40)).bytes;
  const Packet not_ip = pair.encap(*pair.a, Packet{'h', 'e', 'l', 'l', 'o'}).bytes;
  const Packet short_v4 = [&] {
    Packet p = ipv4_packet(40);
    // Byte 3 is the low byte of the total length: it claims 200 against a 60-byte packet.
    p[3] = 200;  // claims more bytes than it has
    return pair.encap(*pair.a, p).bytes;
  }();
  struct Case {
    std::string name;
    Packet msg;
    std::string error;
  } cases[] = {
      {"sealed bytes changed", [&] { Packet m = later; m[20] ^= 1; return m; }(), "InvalidAeadTag"},
      {"other tunnel's index", [&] { Packet m = good; m[5] ^= 1; return m; }(), "WrongIndex"},
      {"no such session", [&] { Packet m = good; m[4] ^= 0x80; return m; }(), "NoCurrentSession"},
      {"counter past the limit", [&] { Packet m = good; wire::write_le64(&m[8], REJECT_AFTER_MESSAGES); return m; }(), "InvalidCounter"},
      {"not an IP packet", not_ip, "InvalidPacket"},
      {"IPv4 length beyond the packet", short_v4, "InvalidPacket"},
  };
  // Counter past the limit reports InvalidCounter rather than a tag failure, so the limit is
  // checked before the seal is opened.
  for (const Case& c : cases) {
    EXPECT_EQ(pair.decap(*pair.b, c.msg).error, c.error) << c.name;
  }
  // good is accepted once. The same counter again is refused as a replay.
  EXPECT_EQ(pair.decap(*pair.b, good).kind, WgResultKind::ToTunnelV4);
  EXPECT_EQ(pair.decap(*pair.b, good).error, "ReplayedCounter");
  // later still opens: the tampered copy that failed earlier did not use up its counter.
  EXPECT_EQ(pair.decap(*pair.b, later).kind, WgResultKind::ToTunnelV4);

  Packet small(40);
  // A 60-byte packet seals to 16 + 64 + 16 = 96 bytes, which a 40-byte buffer cannot hold.
  EXPECT_EQ(wg_error_name(pair.a->encapsulate(ipv4_packet(40), small).error), "DestinationBufferTooSmall");
}

}  // namespace
}  // namespace kelvo::wireguard::testing
