/*
 * Holds one session's transport keys, indices and counters: seal frames and encrypts an outgoing
 * packet, and open authenticates and decrypts an incoming one under replay protection.
 */
#include "kelvo/wireguard/keypair.hpp"

#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard {
namespace {

// Rounds up to a multiple m of PADDING_MULTIPLE: 0 stays 0, 1 through m give m, and m + 1 gives
// 2m.
std::size_t padded(std::size_t len) { return (len + PADDING_MULTIPLE - 1) / PADDING_MULTIPLE * PADDING_MULTIPLE; }

}  // namespace

Keypair::Keypair(const SessionKeys& keys, TimePoint created)
    : send_(keys.send),
      recv_(keys.recv),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      initiator_(keys.initiator),
      created_(created) {}

std::size_t Keypair::sealed_len(std::size_t len) { return TRANSPORT_HEADER_LEN + padded(len) + TAG_LEN; }

std::size_t Keypair::seal(Bytes packet, MutBytes area, std::size_t at) {
  std::uint8_t* m = area.data() + at;
  // Each message takes the next counter, which also forms the nonce, so successive messages use
  // distinct nonces.
  const std::uint64_t counter = send_counter_++;
  wire::write_type(m, MESSAGE_TRANSPORT);
  wire::write_le32(m + wire::RECEIVER_INDEX, remote_index_);
  wire::write_le64(m + wire::TRANSPORT_COUNTER, counter);
  send_.seal(counter, packet, padded(packet.size()) - packet.size(), {}, area, at + TRANSPORT_HEADER_LEN);
  return sealed_len(packet.size());
}

std::optional<WgError> Keypair::open(Bytes msg, MutBytes out, std::size_t& len) {
  const std::uint64_t counter = wire::read_le64(msg.data() + wire::TRANSPORT_COUNTER);
  if (counter >= REJECT_AFTER_MESSAGES) return WgError::InvalidCounter;
  // The window is checked before decrypting but updated only after the tag verifies, so a forged
  // message cannot mark a counter as seen.
  if (!replay_.check(counter)) return WgError::ReplayedCounter;
  len = msg.size() - TRANSPORT_MIN_LEN;
  // The size is checked before opening, so nothing is written into a buffer that is too small.
  if (out.size() < len) return WgError::DestinationBufferTooSmall;
  if (!recv_.open(counter, msg.subspan(TRANSPORT_HEADER_LEN), {}, out)) return WgError::InvalidAeadTag;
  if (!replay_.accept(counter)) return WgError::ReplayedCounter;
  return std::nullopt;
}

}  // namespace kelvo::wireguard
