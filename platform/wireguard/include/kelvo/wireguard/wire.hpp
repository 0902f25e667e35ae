// Little-endian fields of the WireGuard messages and their fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo/wireguard/constants.hpp"

namespace kelvo::wireguard::wire {

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t read_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_le32(p)) | static_cast<std::uint64_t>(read_le32(p + 4)) << 32;
}
inline void write_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void write_le64(std::uint8_t* p, std::uint64_t v) {
  write_le32(p, static_cast<std::uint32_t>(v));
  write_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// The first four bytes: the type and three zero bytes.
inline void write_type(std::uint8_t* p, std::uint8_t type) { write_le32(p, type); }

// Every message starts with its type; handshake messages carry the sender's
// index next, the others the receiver's.
inline constexpr std::size_t SENDER_INDEX = 4;
inline constexpr std::size_t RECEIVER_INDEX = 4;

// Initiation: type, sender, ephemeral, sealed static, sealed timestamp, mac1, mac2.
inline constexpr std::size_t INIT_EPHEMERAL = 8;
inline constexpr std::size_t INIT_STATIC = INIT_EPHEMERAL + KEY_LEN;
inline constexpr std::size_t INIT_TIMESTAMP = INIT_STATIC + KEY_LEN + TAG_LEN;
// Response: type, sender, receiver, ephemeral, sealed empty, mac1, mac2.
inline constexpr std::size_t RESP_RECEIVER = 8;
inline constexpr std::size_t RESP_EPHEMERAL = 12;
inline constexpr std::size_t RESP_EMPTY = RESP_EPHEMERAL + KEY_LEN;
// Cookie reply: type, receiver, nonce, sealed cookie.
inline constexpr std::size_t COOKIE_NONCE = 8;
inline constexpr std::size_t COOKIE_SEALED = COOKIE_NONCE + COOKIE_NONCE_LEN;
// Transport data: type, receiver, counter, sealed packet.
inline constexpr std::size_t TRANSPORT_COUNTER = 8;

// mac1 and mac2 close every handshake message.
inline constexpr std::size_t mac1_offset(std::size_t len) { return len - 2 * MAC_LEN; }
inline constexpr std::size_t mac2_offset(std::size_t len) { return len - MAC_LEN; }

static_assert(INIT_TIMESTAMP + TAI64N_LEN + TAG_LEN == mac1_offset(INITIATION_LEN));
static_assert(RESP_EMPTY + TAG_LEN == mac1_offset(RESPONSE_LEN));
static_assert(COOKIE_SEALED + MAC_LEN + TAG_LEN == COOKIE_REPLY_LEN);

}  // namespace kelvo::wireguard::wire
