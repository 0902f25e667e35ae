// The timers of one tunnel. Each is a deadline that update_timers (ticked
// about once a second by the caller) checks; the events below arm and
// disarm them.
//
//   retransmit_handshake  armed when an initiation is sent, for REKEY_TIMEOUT plus a
//                         random jitter; disarmed when a response completes the handshake.
//                         On expiry another initiation (new ephemeral key) goes out, until
//                         REKEY_ATTEMPT_TIME has passed since the first one of the attempt;
//                         then the attempt is given up and the queued packets are dropped.
//   send_keepalive        armed when a data packet is received, unless already armed, for
//                         KEEPALIVE_TIMEOUT; disarmed when any packet is sent. On expiry a
//                         keepalive goes out, so the peer learns that its data arrived.
//   new_handshake         armed when a data packet is sent, unless already armed, for
//                         KEEPALIVE_TIMEOUT + REKEY_TIMEOUT; disarmed when any authenticated
//                         packet is received or a handshake starts. On expiry a new
//                         handshake starts: the peer did not answer our data, so the
//                         session may be gone on its side.
//   zero_key_material     armed when a new session is derived, for 3 * REJECT_AFTER_TIME;
//                         on expiry every session key and the handshake state are erased.
//   persistent_keepalive  armed when any authenticated packet is sent or received, for the
//                         configured interval (when there is one), and at creation to expire
//                         at once. On expiry a keepalive goes out, or a handshake starts when
//                         no session can send.
//
// Besides the deadlines, a rekey is asked for (and started by the next tick) when a
// packet is sent on a session we initiated that is REKEY_AFTER_TIME old or has sent
// REKEY_AFTER_MESSAGES, or when a packet arrives on a session we initiated that is
// REKEY_ON_RECEIVE_AGE old; a completed handshake answers every such request made
// while it ran. Sessions are not used to send after REJECT_AFTER_TIME or
// REJECT_AFTER_MESSAGES, nor to receive after REJECT_AFTER_TIME.
#pragma once

#include <chrono>
#include <optional>

namespace kelvo::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct Timers {
  std::optional<TimePoint> retransmit_handshake;
  std::optional<TimePoint> send_keepalive;
  std::optional<TimePoint> new_handshake;
  std::optional<TimePoint> zero_key_material;
  std::optional<TimePoint> persistent_keepalive;
  TimePoint attempt_started{};  // the first initiation of the current attempt
  bool rekey_wanted = false;
  std::optional<Duration> keepalive_interval;

  static bool due(const std::optional<TimePoint>& deadline, TimePoint now) {
    return deadline && now >= *deadline;
  }

  // Called after the tunnel is created.
  void created(TimePoint now);
  // Called after an initiation is sent; `first` when it opens a new attempt.
  void handshake_initiated(TimePoint now, Duration jitter, bool first);
  // Called after a response to our initiation was authenticated.
  void handshake_complete();
  // Called after new session keys are derived, as initiator or responder.
  void session_derived(TimePoint now);
  // Called after a transport message with an IP packet (not a keepalive) is sent.
  void data_sent(TimePoint now);
  // Called after a transport message with an IP packet (not a keepalive) is received.
  void data_received(TimePoint now);
  // Called after any message of ours is sent: handshake, data or keepalive.
  void any_packet_sent(TimePoint now);
  // Called after any message of the peer is authenticated.
  void any_packet_received(TimePoint now);
  // Called after the handshake attempt is given up or the keys are erased.
  void session_lost();
};

}  // namespace kelvo::wireguard
