// Two tunnels that are each other's peer, on one clock the test drives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/wireguard/tunnel.hpp"
#include "manual_clock.hpp"

namespace kelvo::wireguard::testing {

using Packet = std::vector<std::uint8_t>;

// What a call gave, copied out of the buffer.
struct Out {
  WgResultKind kind;
  std::string error;  // the error kind's name, for Error
  Packet bytes;
  std::string source;
};

inline Out out_of(const WgResult& r) {
  return {r.kind, r.kind == WgResultKind::Error ? std::string(wg_error_name(r.error)) : "",
          Packet(r.packet.begin(), r.packet.end()),
          r.kind == WgResultKind::ToTunnelV4 || r.kind == WgResultKind::ToTunnelV6 ? r.source.to_string() : ""};
}

// An IPv4 packet from 10.0.0.2 to 10.0.0.1 (UDP, no checksum) with `payload` bytes of `fill`.
inline Packet ipv4_packet(std::size_t payload, std::uint8_t fill = 0xab) {
  Packet p(20 + payload, fill);
  const std::size_t total = p.size();
  const std::uint8_t header[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                   0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

// An IPv6 packet from fd00::2 to fd00::1 with `payload` bytes.
inline Packet ipv6_packet(std::size_t payload) {
  Packet p(40 + payload, 0xcd);
  std::fill(p.begin(), p.begin() + 40, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = 2;
  p[24] = 0xfd;
  p[39] = 1;
  return p;
}

struct PairOptions {
  std::optional<std::chrono::seconds> keepalive_a;
  std::optional<Key> psk_a;
  std::optional<Key> psk_b;
  std::function<bool()> b_under_load;
};

class TunnelPair {
 public:
  explicit TunnelPair(const PairOptions& options = {}) {
    a = std::make_unique<WgTunnel>(WgTunnelConfig{a_keys.private_key, b_keys.public_key, options.psk_a,
                                                  options.keepalive_a, 1, nullptr, &clock});
    b = std::make_unique<WgTunnel>(WgTunnelConfig{b_keys.private_key, a_keys.public_key, options.psk_b,
                                                  std::nullopt, 2, options.b_under_load, &clock});
  }

  Out encap(WgTunnel& t, const Packet& p) { return out_of(t.encapsulate(p, buf)); }
  Out decap(WgTunnel& t, const Packet& d, std::optional<Endpoint> source = std::nullopt) {
    return out_of(t.decapsulate(source, d, buf));
  }
  Out tick(WgTunnel& t) { return out_of(t.update_timers(buf)); }

  // A sends `first` with no session: initiation, response, then the packet.
  void handshake(const Packet& first = ipv4_packet(8)) {
    const Out init = encap(*a, first);
    ASSERT_EQ(init.kind, WgResultKind::ToNetwork);
    ASSERT_EQ(init.bytes.size(), INITIATION_LEN);
    const Out response = decap(*b, init.bytes);
    ASSERT_EQ(response.kind, WgResultKind::ToNetwork);
    ASSERT_EQ(response.bytes.size(), RESPONSE_LEN);
    const Out data = decap(*a, response.bytes);
    ASSERT_EQ(data.kind, WgResultKind::ToNetwork);
    const Out inner = decap(*b, data.bytes);
    ASSERT_EQ(inner.kind, WgResultKind::ToTunnelV4);
    ASSERT_EQ(inner.bytes, first);
  }

  // One packet each way on the established sessions.
  void expect_traffic() {
    const Packet p = ipv4_packet(100, 0x11);
    const Out ab = encap(*a, p);
    ASSERT_EQ(ab.kind, WgResultKind::ToNetwork);
    EXPECT_EQ(decap(*b, ab.bytes).bytes, p);
    const Out ba = encap(*b, p);
    ASSERT_EQ(ba.kind, WgResultKind::ToNetwork);
    EXPECT_EQ(decap(*a, ba.bytes).bytes, p);
  }

  ManualClock clock;
  X25519Pair a_keys = x25519_generate();
  X25519Pair b_keys = x25519_generate();
  std::unique_ptr<WgTunnel> a;
  std::unique_ptr<WgTunnel> b;
  Packet buf = Packet(65536);
};

}  // namespace kelvo::wireguard::testing
