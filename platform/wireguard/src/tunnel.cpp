/*
 * Implements WgTunnel. Outgoing packets are sealed on the current session, or queued until a
 * handshake completes. Incoming datagrams are dispatched by type and exact length, and transport
 * messages are matched to one of three sessions by their receiver index. Sessions move from next_
 * to current_ to previous_; local indices carry the tunnel index in their high bits, so a datagram
 * for another tunnel is refused early. erase_keys drops every session, the pending initiation and
 * all queued packets.
 */
#include "kelvo/wireguard/tunnel.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr const char* TARGET = "kelvo_wireguard::tunnel";

std::uint8_t random_byte() {
  std::uint8_t b = 0;
  random_bytes(MutBytes(&b, 1));
  return b;
}

std::size_t read_be16(const std::uint8_t* p) { return static_cast<std::size_t>(p[0]) << 8 | p[1]; }

// The IP packet inside a transport message, without its padding.
WgResult inner_packet(MutBytes plain) {
  const std::uint8_t* p = plain.data();
  // IPv4: the total length field must cover at least the header and fit in plain, and the bytes
  // past it are padding. Example: 48 plaintext bytes with a total length of 40 give a 40-byte
  // packet.
  if (plain.size() >= IPV4_HEADER_LEN && p[0] >> 4 == 4) {
    const std::size_t total = read_be16(p + IPV4_TOTAL_LENGTH);
    if (total < IPV4_HEADER_LEN || total > plain.size()) return WgResult::fail(WgError::InvalidPacket);
    address_v4::bytes_type src;
    std::copy(p + IPV4_SOURCE, p + IPV4_SOURCE + src.size(), src.begin());
    return WgResult::to_tunnel(WgResultKind::ToTunnelV4, plain.first(total), address_v4(src));
  }
  if (plain.size() >= IPV6_HEADER_LEN && p[0] >> 4 == 6) {
    // IPv6's length field excludes the fixed header, so the header length is added back.
    const std::size_t total = IPV6_HEADER_LEN + read_be16(p + IPV6_PAYLOAD_LENGTH);
    if (total > plain.size()) return WgResult::fail(WgError::InvalidPacket);
    address_v6::bytes_type src;
    std::copy(p + IPV6_SOURCE, p + IPV6_SOURCE + src.size(), src.begin());
    return WgResult::to_tunnel(WgResultKind::ToTunnelV6, plain.first(total), address_v6(src));
  }
  return WgResult::fail(WgError::InvalidPacket);
}

}  // namespace

WgTunnel::WgTunnel(const WgTunnelConfig& config)
    : clock_(config.clock != nullptr ? config.clock : &system_wg_clock()),
      id_(config.static_private, config.peer_public, config.preshared_key),
      index_(config.index),
      handshake_number_(random_byte()),
      under_load_(config.under_load) {
  // The index must fit in the high bits of a local index, as next_local_index builds it.
  if (index_ > MAX_TUNNEL_INDEX) throw Error(fmt::format("tunnel index {} does not fit in 24 bits", index_));
  timers_.keepalive_interval = config.persistent_keepalive;
  // A zero or negative keepalive interval turns persistent keepalive off.
  if (timers_.keepalive_interval && *timers_.keepalive_interval <= std::chrono::seconds(0)) {
    timers_.keepalive_interval.reset();
  }
  timers_.created(now());
}

std::unique_ptr<WgTunnel> new_wg_tunnel(const WgTunnelConfig& config) {
  return std::make_unique<WgTunnel>(config);
}

WgResult WgTunnel::encapsulate(Bytes packet, MutBytes dst) { return encapsulate(packet, dst, 0); }

WgResult WgTunnel::encapsulate(Bytes packet, MutBytes area, std::size_t at) {
  // Checked here so that area.size() - at in send_transport cannot wrap.
  if (at > area.size()) return WgResult::fail(WgError::DestinationBufferTooSmall);
  if (can_send()) return send_transport(packet, area, at);
  // A full queue drops its oldest packet to make room.
  if (queue_.size() >= MAX_QUEUED_PACKETS) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  // An initiation is already under way, so the packet only waits.
  if (initiation_) return WgResult::done();
  return send_initiation(area.subspan(at), true);
}

WgResult WgTunnel::decapsulate(const std::optional<Endpoint>& source, Bytes datagram, MutBytes dst) {
  if (datagram.empty()) return send_queued(dst);
  if (datagram.size() < 4) return WgResult::fail(WgError::InvalidPacket);
  // The type is read as all four bytes, so a message whose three reserved bytes are not zero
  // matches no type and fails.
  const std::uint32_t type = wire::read_le32(datagram.data());
  const std::size_t len = datagram.size();
  if (type == MESSAGE_INITIATION && len == INITIATION_LEN) return on_initiation(source, datagram, dst);
  if (type == MESSAGE_RESPONSE && len == RESPONSE_LEN) return on_response(source, datagram, dst);
  if (type == MESSAGE_COOKIE_REPLY && len == COOKIE_REPLY_LEN) return on_cookie_reply(datagram);
  if (type == MESSAGE_TRANSPORT && len >= TRANSPORT_MIN_LEN) return on_transport(datagram, dst);
  return WgResult::fail(WgError::InvalidPacket);
}

WgResult WgTunnel::on_transport(Bytes msg, MutBytes dst) {
  const std::uint32_t local = wire::read_le32(msg.data() + wire::RECEIVER_INDEX);
  // The high bits of the receiver index name the tunnel; a message for another tunnel's session is
  // refused without a lookup.
  if (local >> INDEX_SHIFT != index_) return WgResult::fail(WgError::WrongIndex);
  Keypair* session = session_for(local);
  const TimePoint t = now();
  if (session == nullptr || session->expired(t)) return WgResult::fail(WgError::NoCurrentSession);
  std::size_t len = 0;
  if (auto error = session->open(msg, dst, len)) return WgResult::fail(*error);

  // The first authenticated message on next_ promotes it: the old current becomes previous, and
  // the old previous is freed.
  if (session == next_.get()) {
    // The peer's first data on the session we responded to confirms it.
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  timers_.any_packet_received(t);
  if (session->wants_rekey_after_receive(t)) timers_.rekey_wanted = true;
  if (len == 0) return WgResult::done();  // a keepalive
  timers_.data_received(t);
  return inner_packet(dst.first(len));
}

WgResult WgTunnel::send_transport(Bytes packet, MutBytes area, std::size_t at) {
  if (area.size() - at < Keypair::sealed_len(packet.size())) {
    return WgResult::fail(WgError::DestinationBufferTooSmall);
  }
  const TimePoint t = now();
  const std::size_t len = current_->seal(packet, area, at);
  // An empty packet is a keepalive, which does not count as data sent.
  if (!packet.empty()) timers_.data_sent(t);
  timers_.any_packet_sent(t);
  if (current_->wants_rekey_after_send(t)) timers_.rekey_wanted = true;
  return WgResult::to_network(area.subspan(at, len));
}

WgResult WgTunnel::send_queued(MutBytes dst) {
  if (queue_.empty() || !can_send()) return WgResult::done();
  const std::vector<std::uint8_t> packet = std::move(queue_.front());
  queue_.pop_front();
  if (dst.size() < Keypair::sealed_len(packet.size())) {
    // Kept, it would stay at the head for ever and every later call would
    // fail the same way: the caller drains until Done.
    ++oversized_dropped_;
    KLOG_DEBUG(TARGET, "queued packet does not fit the destination buffer, dropped",
               log::field("len", packet.size()), log::field("buffer", dst.size()),
               log::field("dropped", oversized_dropped_));
    return WgResult::fail(WgError::DestinationBufferTooSmall);
  }
  return send_transport(packet, dst);
}

bool WgTunnel::can_send() const { return current_ && current_->can_send(now()); }

Keypair* WgTunnel::session_for(std::uint32_t local_index) {
  // Checks current, previous and next, the only sessions a message can belong to.
  for (Keypair* k : {current_.get(), previous_.get(), next_.get()}) {
    if (k != nullptr && k->local_index() == local_index) return k;
  }
  return nullptr;
}

std::uint32_t WgTunnel::next_local_index() {
  for (;;) {
    // The low bits come from the 8-bit handshake_number_, which wraps, so candidates cycle through
    // 256 values; the loop skips any value held by a session or the pending initiation, and with
    // at most four taken it always ends.
    const std::uint32_t candidate = index_ << INDEX_SHIFT | handshake_number_++;
    const bool taken = session_for(candidate) != nullptr ||
                       (initiation_ && initiation_->local_index == candidate);
    if (!taken) return candidate;
  }
}

void WgTunnel::erase_keys() {
  previous_.reset();
  current_.reset();
  next_.reset();
  initiation_.reset();
  queue_.clear();
  timers_.session_lost();
}

}  // namespace kelvo::wireguard
