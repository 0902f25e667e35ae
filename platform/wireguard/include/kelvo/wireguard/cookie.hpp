// mac1 and mac2 of the handshake messages and the cookie replies behind mac2.
//
// Every handshake message carries mac1, keyed by its receiver's public key.
// A responder under load answers a message without a valid mac2 with a cookie
// reply: MAC(secret, source address), sealed to the mac1 it answers. The
// sender then puts mac2 = MAC(cookie, message) on its next messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kelvo/wireguard/crypto.hpp"
#include "kelvo/wireguard/handshake.hpp"

namespace kelvo::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;

// The sending side: stamps our messages and takes the peer's cookies.
class MacSigner {
 public:
  // Writes mac1 and mac2 at the end of `msg`, a handshake message we send
  // with `sender_index`.
  void stamp(const Identity& id, MutBytes msg, std::uint32_t sender_index, TimePoint now);
  // Takes a cookie reply (COOKIE_REPLY_LEN bytes).
  std::optional<WgError> take_cookie_reply(const Identity& id, Bytes msg, TimePoint now);

 private:
  std::optional<Mac> cookie_;
  TimePoint cookie_received_{};
  std::optional<Mac> last_mac1_;  // of our last message, until a cookie reply answers it
  std::uint32_t last_sender_index_ = 0;
};

// The receiving side: checks the macs of the peer's messages and writes cookie replies.
class MacChecker {
 public:
  bool mac1_valid(const Identity& id, Bytes msg) const;
  bool mac2_valid(Bytes msg, const std::optional<boost::asio::ip::udp::endpoint>& source, TimePoint now);
  // Writes the cookie reply to `msg` into `out` (COOKIE_REPLY_LEN bytes).
  void write_cookie_reply(const Identity& id, Bytes msg,
                          const std::optional<boost::asio::ip::udp::endpoint>& source, TimePoint now,
                          MutBytes out);

 private:
  Mac cookie_for(const std::optional<boost::asio::ip::udp::endpoint>& source, TimePoint now);

  Key secret_{};
  std::optional<TimePoint> secret_born_;
};

}  // namespace kelvo::wireguard
