// What the tunnel does when its timers (timers.hpp) expire. One tick gives
// at most one datagram; whatever else is due waits for the next tick.
#include "kelvo/wireguard/tunnel.hpp"

namespace kelvo::wireguard {

WgResult WgTunnel::update_timers(MutBytes dst) {
  const TimePoint t = now();

  if (Timers::due(timers_.zero_key_material, t)) {
    erase_keys();
    return WgResult::done();
  }

  if (initiation_ && Timers::due(timers_.retransmit_handshake, t)) {
    if (t - timers_.attempt_started >= REKEY_ATTEMPT_TIME) {
      initiation_.reset();
      queue_.clear();
      timers_.retransmit_handshake.reset();
      return WgResult::fail(WgError::ConnectionExpired);
    }
    return send_initiation(dst, false);
  }

  if (!initiation_ && (timers_.rekey_wanted || Timers::due(timers_.new_handshake, t))) {
    return send_initiation(dst, true);
  }

  const bool passive = Timers::due(timers_.send_keepalive, t);
  const bool persistent = Timers::due(timers_.persistent_keepalive, t);
  if (passive || persistent) {
    if (can_send()) return send_transport({}, dst);
    timers_.send_keepalive.reset();
    if (persistent && !initiation_) return send_initiation(dst, true);
  }
  return WgResult::done();
}

}  // namespace kelvo::wireguard
