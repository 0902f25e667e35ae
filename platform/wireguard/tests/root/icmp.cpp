/*
 * Builds and parses ICMP echo messages as raw IPv4 or IPv6 packets for the tests. echo_packet lays
 * out the IP and ICMP headers and fills the checksums. parse_echo accepts only a 20-byte IPv4
 * header or a 40-byte IPv6 header directly followed by ICMP, and only with valid checksums.
 * echo_reply_to builds a reply through echo_packet with the addresses swapped, then copies in the
 * request's payload and recomputes the checksum. All fields are big-endian and summed as 16-bit
 * words.
 */
#include "icmp.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace kelvo::wireguard::testing {
namespace {

constexpr std::uint8_t ICMP4_REQUEST = 8, ICMP4_REPLY = 0, ICMP6_REQUEST = 128, ICMP6_REPLY = 129;

// An odd trailing byte counts as a high byte: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 == 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  return acc;
}
// Carries are added back until 16 bits remain, then complemented. A sum of 0x1fffe folds to 0xffff
// and complements to 0, the result a packet with a correct checksum gives.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The ICMPv6 checksum covers a pseudo-header of addresses, length and next header.
std::uint32_t v6_pseudo(const Packet& ip) {
  // The pseudo-header is both 16-byte addresses (offset 8, 32 bytes), then the ICMP length as 32
  // bits, three zero bytes and next header 58.
  const std::size_t len = ip.size() - 40;
  const std::uint8_t tail[8] = {0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0, 0, 58};
  return sum16(tail, 8, sum16(&ip[8], 32));
}

}  // namespace

Packet echo_packet(const std::string& src, const std::string& dst, const Echo& echo) {
  const auto s = boost::asio::ip::make_address(src);
  const auto d = boost::asio::ip::make_address(dst);
  const bool v6 = s.is_v6();
  const std::size_t header = v6 ? 40 : 20;
  // The vector starts zeroed, so checksum fields are zero while their checksums are computed.
  Packet ip(header + 8 + echo.payload);
  // Payload byte i is i*7 + seq, truncated to a byte.
  for (std::size_t i = 0; i < echo.payload; ++i) ip[header + 8 + i] = static_cast<std::uint8_t>(i * 7 + echo.seq);
  std::uint8_t* icmp = &ip[header];
  icmp[0] = v6 ? (echo.reply ? ICMP6_REPLY : ICMP6_REQUEST) : (echo.reply ? ICMP4_REPLY : ICMP4_REQUEST);
  put16(icmp + 4, echo.id);
  put16(icmp + 6, echo.seq);
  if (v6) {
    ip[0] = 0x60;
    // The IPv6 payload length excludes the 40-byte header; hop limit 64, next header 58.
    put16(&ip[4], static_cast<std::uint16_t>(ip.size() - 40));
    ip[6] = 58;
    ip[7] = 64;
    const auto sb = s.to_v6().to_bytes();
    const auto db = d.to_v6().to_bytes();
    std::copy(sb.begin(), sb.end(), &ip[8]);
    std::copy(db.begin(), db.end(), &ip[24]);
    put16(icmp + 2, fold(sum16(icmp, ip.size() - 40, v6_pseudo(ip))));
  } else {
    // 0x45 means version 4 with a 5-word header. The total length includes the header; TTL is 64
    // and protocol 1.
    ip[0] = 0x45;
    put16(&ip[2], static_cast<std::uint16_t>(ip.size()));
    ip[8] = 64;
    ip[9] = 1;
    const auto sb = s.to_v4().to_bytes();
    const auto db = d.to_v4().to_bytes();
    std::copy(sb.begin(), sb.end(), &ip[12]);
    std::copy(db.begin(), db.end(), &ip[16]);
    put16(&ip[10], fold(sum16(&ip[0], 20)));
    // ICMPv4 has no pseudo-header; its checksum covers only the ICMP header and payload.
    put16(icmp + 2, fold(sum16(icmp, ip.size() - 20)));
  }
  return ip;
}

std::optional<Echo> parse_echo(const Packet& ip) {
  // Requires 48 bytes: the 40-byte IPv6 header plus the 8-byte ICMP header.
  if (ip.size() >= 48 && ip[0] >> 4 == 6 && ip[6] == 58) {
    const std::uint8_t* icmp = &ip[40];
    // Summing over the stored checksum folds to 0 only when it is correct.
    if (fold(sum16(icmp, ip.size() - 40, v6_pseudo(ip))) != 0) return std::nullopt;
    if (icmp[0] != ICMP6_REQUEST && icmp[0] != ICMP6_REPLY) return std::nullopt;
    return Echo{icmp[0] == ICMP6_REPLY, get16(icmp + 4), get16(icmp + 6), ip.size() - 48};
  }
  // Any IPv4 header with options fails the 0x45 test and is not parsed.
  if (ip.size() >= 28 && ip[0] == 0x45 && ip[9] == 1) {
    const std::uint8_t* icmp = &ip[20];
    if (fold(sum16(&ip[0], 20)) != 0 || fold(sum16(icmp, ip.size() - 20)) != 0) return std::nullopt;
    if (icmp[0] != ICMP4_REQUEST && icmp[0] != ICMP4_REPLY) return std::nullopt;
    return Echo{icmp[0] == ICMP4_REPLY, get16(icmp + 4), get16(icmp + 6), ip.size() - 28};
  }
  return std::nullopt;
}

// Expects a request that parse_echo accepts.
Packet echo_reply_to(const Packet& request) {
  const std::optional<Echo> echo = parse_echo(request);
  const bool v6 = request[0] >> 4 == 6;
  const std::size_t header = v6 ? 40 : 20;
  std::string src, dst;
  if (v6) {
    boost::asio::ip::address_v6::bytes_type a, b;
    std::copy(&request[8], &request[24], a.begin());
    std::copy(&request[24], &request[40], b.begin());
    // a is the request's source and b its destination, so the reply goes from b to a.
    src = boost::asio::ip::address_v6(b).to_string();
    dst = boost::asio::ip::address_v6(a).to_string();
  } else {
    boost::asio::ip::address_v4::bytes_type a, b;
    std::copy(&request[12], &request[16], a.begin());
    std::copy(&request[16], &request[20], b.begin());
    src = boost::asio::ip::address_v4(b).to_string();
    dst = boost::asio::ip::address_v4(a).to_string();
  }
  Packet reply = echo_packet(src, dst, {true, echo->id, echo->seq, echo->payload});
  // Same payload bytes as the request, then the checksum again.
  std::copy(request.begin() + static_cast<std::ptrdiff_t>(header + 8), request.end(),
            reply.begin() + static_cast<std::ptrdiff_t>(header + 8));
  std::uint8_t* icmp = &reply[header];
  // The checksum is zeroed and recomputed, because echo_packet computed it over its own patterned
  // payload, which the copy has just replaced.
  put16(icmp + 2, 0);
  put16(icmp + 2, fold(v6 ? sum16(icmp, reply.size() - 40, v6_pseudo(reply)) : sum16(icmp, reply.size() - 20)));
  return reply;
}

}  // namespace kelvo::wireguard::testing
