// The WireGuard tunnel to one peer: encapsulates IP packets, decapsulates
// datagrams and runs the protocol's timers. Not thread-safe: the caller
// serializes every call. Each call writes into the caller's buffer and gives
// back a WgResult that refers to it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kelvo/wireguard/clock.hpp"
#include "kelvo/wireguard/cookie.hpp"
#include "kelvo/wireguard/handshake.hpp"
#include "kelvo/wireguard/keypair.hpp"
#include "kelvo/wireguard/result.hpp"
#include "kelvo/wireguard/timers.hpp"

namespace kelvo::wireguard {

using Endpoint = boost::asio::ip::udp::endpoint;

struct WgTunnelConfig {
  Key static_private{};
  Key peer_public{};
  std::optional<Key> preshared_key;
  std::optional<std::chrono::seconds> persistent_keepalive;
  std::uint32_t index = 0;  // at most MAX_TUNNEL_INDEX; names this tunnel's sessions
  // The responder's load signal: while it says yes, handshake messages
  // without a valid mac2 are answered with a cookie reply. None: never.
  std::function<bool()> under_load;
  const WgClock* clock = nullptr;  // none: the system's clocks; must outlive the tunnel
};

class WgTunnel {
 public:
  // Throws Error when the configuration is unusable.
  explicit WgTunnel(const WgTunnelConfig& config);

  // An IP packet to send: gives the transport message, or, without a
  // session, queues the packet and gives a handshake initiation when none is
  // under way yet.
  WgResult encapsulate(Bytes packet, MutBytes dst);
  // The same, with what it gives written at area[at..]: a transport
  // message's seal may borrow the `at` bytes in front, which it leaves as
  // they were (64 of them save the cipher a call per packet).
  WgResult encapsulate(Bytes packet, MutBytes area, std::size_t at);
  // A datagram from the peer. An empty datagram hands out the next queued
  // packet, sealed, once a session can carry it (Done when none); a queued
  // packet too large for `dst` is dropped (DestinationBufferTooSmall).
  WgResult decapsulate(const std::optional<Endpoint>& source, Bytes datagram, MutBytes dst);
  // Runs the timers; gives initiations and keepalives to send.
  WgResult update_timers(MutBytes dst);

  // For tests: the session that sends now, if any.
  Keypair* current_session() { return current_.get(); }

 private:
  WgResult on_initiation(const std::optional<Endpoint>& source, Bytes msg, MutBytes dst);
  WgResult on_response(const std::optional<Endpoint>& source, Bytes msg, MutBytes dst);
  WgResult on_cookie_reply(Bytes msg);
  WgResult on_transport(Bytes msg, MutBytes dst);
  // A cookie reply instead of a handshake, when under load without a valid mac2.
  std::optional<WgResult> refuse_under_load(const std::optional<Endpoint>& source, Bytes msg, MutBytes dst);
  WgResult send_initiation(MutBytes dst, bool first);
  WgResult send_transport(Bytes packet, MutBytes area, std::size_t at = 0);
  WgResult send_queued(MutBytes dst);
  bool can_send() const;
  std::uint32_t next_local_index();
  Keypair* session_for(std::uint32_t local_index);
  void erase_keys();
  TimePoint now() const { return clock_->now(); }

  const WgClock* clock_;
  Identity id_;
  std::uint32_t index_;
  std::uint8_t handshake_number_;
  std::function<bool()> under_load_;
  std::optional<InitiationState> initiation_;
  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> next_;  // responded, not yet confirmed by the peer's first data
  std::optional<Tai64n> last_timestamp_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::uint64_t oversized_dropped_ = 0;  // queued packets that did not fit their buffer
  MacSigner signer_;
  MacChecker checker_;
  Timers timers_;
};

// The tunnel as the wg run creates it.
std::unique_ptr<WgTunnel> new_wg_tunnel(const WgTunnelConfig& config);

}  // namespace kelvo::wireguard
