/*
 * Event hooks that set or clear the deadlines that Timers keeps as optional time points; an empty
 * optional means that timer is off.
 */
#include "kelvo/wireguard/timers.hpp"

#include "kelvo/wireguard/constants.hpp"

namespace kelvo::wireguard {

void Timers::created(TimePoint now) {
  if (keepalive_interval) persistent_keepalive = now;
}

void Timers::handshake_initiated(TimePoint now, Duration jitter, bool first) {
  // Only the first attempt records attempt_started, so retries keep the original start.
  if (first) attempt_started = now;
  retransmit_handshake = now + REKEY_TIMEOUT + jitter;
  rekey_wanted = false;
  new_handshake.reset();
}

void Timers::handshake_complete() {
  retransmit_handshake.reset();
  rekey_wanted = false;  // asked for by sends on the old session while this handshake ran
}

void Timers::session_derived(TimePoint now) { zero_key_material = now + ZERO_KEYS_AFTER; }

void Timers::data_sent(TimePoint now) {
  // Armed only if not already armed, so the deadline counts from the first send without a reply;
  // any received packet disarms it.
  if (!new_handshake) new_handshake = now + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT;
}

void Timers::data_received(TimePoint now) {
  // Likewise counts from the first data received since the last packet was sent.
  if (!send_keepalive) send_keepalive = now + KEEPALIVE_TIMEOUT;
}

void Timers::any_packet_sent(TimePoint now) {
  send_keepalive.reset();
  if (keepalive_interval) persistent_keepalive = now + *keepalive_interval;
}

void Timers::any_packet_received(TimePoint now) {
  new_handshake.reset();
  if (keepalive_interval) persistent_keepalive = now + *keepalive_interval;
}

void Timers::session_lost() {
  retransmit_handshake.reset();
  send_keepalive.reset();
  new_handshake.reset();
  zero_key_material.reset();
  rekey_wanted = false;
}

}  // namespace kelvo::wireguard
