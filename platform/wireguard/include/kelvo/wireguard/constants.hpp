// Every fixed number and label of the WireGuard protocol that the engine uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::wireguard {

using namespace std::chrono_literals;

// Handshake names, mixed into the chaining key and the hash.
inline constexpr std::string_view CONSTRUCTION = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view IDENTIFIER = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view LABEL_MAC1 = "mac1----";
inline constexpr std::string_view LABEL_COOKIE = "cookie--";

// Message types (first byte, followed by three zero bytes).
inline constexpr std::uint8_t MESSAGE_INITIATION = 1;
inline constexpr std::uint8_t MESSAGE_RESPONSE = 2;
inline constexpr std::uint8_t MESSAGE_COOKIE_REPLY = 3;
inline constexpr std::uint8_t MESSAGE_TRANSPORT = 4;

// Sizes on the wire.
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t MAC_LEN = 16;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t TAI64N_LEN = 12;
inline constexpr std::size_t AEAD_NONCE_LEN = 12;  // four zero bytes, then the counter
inline constexpr std::size_t COOKIE_NONCE_LEN = 24;
inline constexpr std::size_t INITIATION_LEN = 148;
inline constexpr std::size_t RESPONSE_LEN = 92;
inline constexpr std::size_t COOKIE_REPLY_LEN = 64;
inline constexpr std::size_t TRANSPORT_HEADER_LEN = 16;
inline constexpr std::size_t TRANSPORT_MIN_LEN = TRANSPORT_HEADER_LEN + TAG_LEN;  // a keepalive
inline constexpr std::size_t PADDING_MULTIPLE = 16;

// Where the fields lie in each message.
namespace wire {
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
}  // namespace wire

// The TAI64 label of the Unix epoch, base of the handshake time stamps.
inline constexpr std::uint64_t TAI64_UNIX_EPOCH = 0x400000000000000aULL;

// Session limits.
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = 1ULL << 60;
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES = ~0ULL - (1ULL << 13);  // 2^64 - 2^13 - 1
inline constexpr auto REKEY_AFTER_TIME = 120s;
inline constexpr auto REJECT_AFTER_TIME = 180s;
inline constexpr auto REKEY_ATTEMPT_TIME = 90s;
inline constexpr auto REKEY_TIMEOUT = 5s;
inline constexpr auto REKEY_TIMEOUT_JITTER_MAX = 334ms;  // uniform in [0, this)
inline constexpr auto KEEPALIVE_TIMEOUT = 10s;
// An initiator renews a session that is this old when it receives on it, so a
// new one is ready before the old one is rejected.
inline constexpr auto REKEY_ON_RECEIVE_AGE = REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT;
// Keys and handshake state are erased after this long without a new session.
inline constexpr auto ZERO_KEYS_AFTER = REJECT_AFTER_TIME * 3;

// Cookies: the responder's secret changes this often, and a received cookie
// is used for mac2 for at most this long.
inline constexpr auto COOKIE_SECRET_MAX_AGE = 120s;

// Receive replay window, in counters (a ring of 64-bit words, one spare).
inline constexpr std::size_t REPLAY_WORDS = 64;
inline constexpr std::uint64_t REPLAY_WINDOW = (REPLAY_WORDS - 1) * 64;

// The inner IP packets: header lengths and where the length and source lie.
inline constexpr std::size_t IPV4_HEADER_LEN = 20;
inline constexpr std::size_t IPV4_TOTAL_LENGTH = 2;
inline constexpr std::size_t IPV4_SOURCE = 12;
inline constexpr std::size_t IPV6_HEADER_LEN = 40;
inline constexpr std::size_t IPV6_PAYLOAD_LENGTH = 4;
inline constexpr std::size_t IPV6_SOURCE = 8;

// IP packets waiting for a session; the oldest is dropped when full.
inline constexpr std::size_t MAX_QUEUED_PACKETS = 256;

// Local indices are (tunnel index << 8) | an 8-bit handshake number, so the
// tunnel index must fit in 24 bits.
inline constexpr unsigned INDEX_SHIFT = 8;
inline constexpr std::uint32_t MAX_TUNNEL_INDEX = (1U << 24) - 1;

}  // namespace kelvo::wireguard
