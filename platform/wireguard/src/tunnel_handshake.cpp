// The handshake messages of the tunnel, as initiator and as responder.
#include <algorithm>

#include "kelvo/wireguard/tunnel.hpp"
#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard {
namespace {

// Draws 32 random bits and reduces them modulo REKEY_TIMEOUT_JITTER_MAX counted in microseconds,
// so the delay lies in [0, max) microseconds; with a bound of 500 microseconds, r = 1234 gives
// 234.
Duration rekey_jitter() {
  std::uint32_t r = 0;
  random_bytes(MutBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(REKEY_TIMEOUT_JITTER_MAX).count();
  return std::chrono::microseconds(r % static_cast<std::uint32_t>(max));
}

}  // namespace

// The pending initiation is dropped and a fresh local index is taken before anything is written.
// The message carries the current wall time as TAI64N and is then stamped by signer_ with that
// index and time. `first` tells the timers whether this starts a new attempt or retries one.
WgResult WgTunnel::send_initiation(MutBytes dst, bool first) {
  if (dst.size() < INITIATION_LEN) return WgResult::fail(WgError::DestinationBufferTooSmall);
  const TimePoint t = now();
  InitiationState state;
  initiation_.reset();  // a retry replaces the previous attempt's keys and index
  state.local_index = next_local_index();
  MutBytes msg = dst.first(INITIATION_LEN);
  write_initiation(id_, tai64n(clock_->wall_now()), msg, state);
  signer_.stamp(id_, msg, state.local_index, t);
  // Stored only after stamping, so on_response can match a reply's receiver index against
  // state.local_index.
  initiation_.emplace(std::move(state));
  timers_.handshake_initiated(t, rekey_jitter(), first);
  timers_.any_packet_sent(t);
  return WgResult::to_network(msg);
}

// An empty result means the caller should go on. Otherwise it holds a cookie reply or a buffer
// error. The refusal happens only when a load callback is set, reports load, and the message lacks
// a valid mac2 for `source`.
std::optional<WgResult> WgTunnel::refuse_under_load(const std::optional<Endpoint>& source, Bytes msg,
                                                    MutBytes dst) {
  const TimePoint t = now();
  if (!under_load_ || !under_load_() || checker_.mac2_valid(msg, source, t)) return std::nullopt;
  if (dst.size() < COOKIE_REPLY_LEN) return WgResult::fail(WgError::DestinationBufferTooSmall);
  checker_.write_cookie_reply(id_, msg, source, t, dst.first(COOKIE_REPLY_LEN));
  return WgResult::to_network(dst.first(COOKIE_REPLY_LEN));
}

// The order is fixed: mac1 first, then the load check, then the costlier read_initiation, then the
// replay test. A message failing any step leaves last_timestamp_ and next_ unchanged.
WgResult WgTunnel::on_initiation(const std::optional<Endpoint>& source, Bytes msg, MutBytes dst) {
  if (!checker_.mac1_valid(id_, msg)) return WgResult::fail(WgError::InvalidMac);
  if (auto refused = refuse_under_load(source, msg, dst)) return *refused;
  if (dst.size() < RESPONSE_LEN) return WgResult::fail(WgError::DestinationBufferTooSmall);
  ReceivedInitiation init;
  if (auto error = read_initiation(id_, msg, init)) return WgResult::fail(*error);
  // Time stamps compare as big-endian numbers; a replayed initiation is not newer.
  if (last_timestamp_ && !std::lexicographical_compare(last_timestamp_->begin(), last_timestamp_->end(),
                                                       init.timestamp.begin(), init.timestamp.end())) {
    return WgResult::fail(WgError::ReplayedTimestamp);
  }
  // Only reached for a timestamp strictly newer than the last one, so an equal timestamp is
  // refused too.
  last_timestamp_ = init.timestamp;

  const TimePoint t = now();
  SessionKeys keys;
  MutBytes response = dst.first(RESPONSE_LEN);
  write_response(id_, init, next_local_index(), response, keys);
  signer_.stamp(id_, response, keys.local_index, t);
  // The derived keys become next_, not current_; only on_response, as initiator, puts keys
  // straight into current_.
  next_ = std::make_unique<Keypair>(keys, t);
  timers_.any_packet_received(t);
  timers_.session_derived(t);
  timers_.any_packet_sent(t);
  return WgResult::to_network(response);
}

// The receiver index is checked twice, both before mac1 or any key work. Its high bits (>>
// INDEX_SHIFT) must name this tunnel. The whole value must equal the pending initiation's
// local_index, so a stale or duplicate response fails with UnexpectedPacket.
WgResult WgTunnel::on_response(const std::optional<Endpoint>& source, Bytes msg, MutBytes dst) {
  const std::uint32_t local = wire::read_le32(msg.data() + wire::RESP_RECEIVER);
  if (local >> INDEX_SHIFT != index_) return WgResult::fail(WgError::WrongIndex);
  if (!initiation_ || initiation_->local_index != local) return WgResult::fail(WgError::UnexpectedPacket);
  if (!checker_.mac1_valid(id_, msg)) return WgResult::fail(WgError::InvalidMac);
  if (auto refused = refuse_under_load(source, msg, dst)) return *refused;
  SessionKeys keys;
  if (auto error = read_response(id_, *initiation_, msg, keys)) return WgResult::fail(*error);

  const TimePoint t = now();
  // Clearing initiation_ stops retransmission. The old current_ moves to previous_ rather than
  // being dropped.
  initiation_.reset();
  previous_ = std::move(current_);
  current_ = std::make_unique<Keypair>(keys, t);
  timers_.handshake_complete();
  timers_.session_derived(t);
  timers_.any_packet_received(t);
  // The responder may only send once it has seen our first message on the
  // session: a queued packet when there is one, else a keepalive.
  if (!queue_.empty()) {
    const WgResult sent = send_queued(dst);
    // If the queued send yields no datagram, for example an error, the code falls through to an
    // empty transport message as a keepalive.
    if (sent.kind == WgResultKind::ToNetwork) return sent;
  }
  return send_transport({}, dst);
}

WgResult WgTunnel::on_cookie_reply(Bytes msg) {
  // Uses the same index test as on_response; the cookie is kept in signer_ and nothing is sent
  // now.
  const std::uint32_t local = wire::read_le32(msg.data() + wire::RECEIVER_INDEX);
  if (local >> INDEX_SHIFT != index_) return WgResult::fail(WgError::WrongIndex);
  if (auto error = signer_.take_cookie_reply(id_, msg, now())) return WgResult::fail(*error);
  // The next initiation, when the retransmission timer fires, carries mac2.
  return WgResult::done();
}

}  // namespace kelvo::wireguard
