// One session's transport keys: sealing our IP packets into transport
// messages and opening the peer's, with the send counter and replay window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kelvo/wireguard/crypto.hpp"
#include "kelvo/wireguard/handshake.hpp"
#include "kelvo/wireguard/replay.hpp"

namespace kelvo::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;

class Keypair {
 public:
  Keypair(const SessionKeys& keys, TimePoint created);

  // The transport message's length for a packet of `len` bytes.
  static std::size_t sealed_len(std::size_t len);
  // Seals `packet` (empty for a keepalive) into area[at..], which holds
  // sealed_len bytes; the seal may borrow the `at` bytes in front (Aead::seal).
  std::size_t seal(Bytes packet, MutBytes area, std::size_t at = 0);
  // Opens a transport message into `out`; gives the plaintext length or the error.
  // The counter is checked before and recorded after authentication.
  std::optional<WgError> open(Bytes msg, MutBytes out, std::size_t& len);

  bool expired(TimePoint now) const { return now - created_ >= REJECT_AFTER_TIME; }
  bool can_send(TimePoint now) const { return !expired(now) && send_counter_ < REJECT_AFTER_MESSAGES; }
  // A session we initiated that should be renewed after sending on it.
  bool wants_rekey_after_send(TimePoint now) const {
    return initiator_ && (now - created_ >= REKEY_AFTER_TIME || send_counter_ >= REKEY_AFTER_MESSAGES);
  }
  // A session we initiated that should be renewed after receiving on it.
  bool wants_rekey_after_receive(TimePoint now) const {
    return initiator_ && now - created_ >= REKEY_ON_RECEIVE_AGE;
  }
  std::uint32_t local_index() const { return local_index_; }
  // For tests of the message limits.
  void set_send_counter(std::uint64_t counter) { send_counter_ = counter; }

 private:
  Aead send_;
  Aead recv_;
  std::uint64_t send_counter_ = 0;
  ReplayWindow replay_;
  std::uint32_t local_index_;
  std::uint32_t remote_index_;
  bool initiator_;
  TimePoint created_;
};

}  // namespace kelvo::wireguard
