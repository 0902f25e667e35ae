/*
 * Computes and checks the two MACs on handshake messages and handles cookie replies. MacSigner
 * stamps outgoing messages and keeps the last mac1 and sender index, so that a cookie reply can be
 * matched to the message it answers. MacChecker validates incoming MACs and writes cookie replies,
 * each cookie being derived from a random secret that is renewed with age.
 */
#include "kelvo/wireguard/cookie.hpp"

#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard {
namespace {

Bytes up_to_mac1(Bytes msg) { return msg.first(wire::mac1_offset(msg.size())); }
Bytes up_to_mac2(Bytes msg) { return msg.first(wire::mac2_offset(msg.size())); }
Bytes mac1_of(Bytes msg) { return msg.subspan(wire::mac1_offset(msg.size()), MAC_LEN); }
Bytes mac2_of(Bytes msg) { return msg.subspan(wire::mac2_offset(msg.size()), MAC_LEN); }

// The source address and port as the cookie covers them: address bytes, then the port big-endian.
std::vector<std::uint8_t> address_bytes(const std::optional<boost::asio::ip::udp::endpoint>& source) {
  std::vector<std::uint8_t> out;
  if (!source) return out;
  const auto address = source->address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(source->port() >> 8));
  out.push_back(static_cast<std::uint8_t>(source->port()));
  return out;
}

}  // namespace

void MacSigner::stamp(const Identity& id, MutBytes msg, std::uint32_t sender_index, TimePoint now) {
  // mac1 is written first because mac2 covers every byte before it, mac1 included.
  const Mac mac1 = mac(id.mac1_to_peer, up_to_mac1(msg));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + static_cast<std::ptrdiff_t>(wire::mac1_offset(msg.size())));
  Mac mac2{};
  // Without a cookie, or with one that has reached COOKIE_SECRET_MAX_AGE, mac2 goes out as zeros.
  if (cookie_ && now - cookie_received_ < COOKIE_SECRET_MAX_AGE) mac2 = mac(*cookie_, up_to_mac2(msg));
  std::copy(mac2.begin(), mac2.end(), msg.begin() + static_cast<std::ptrdiff_t>(wire::mac2_offset(msg.size())));
  last_mac1_ = mac1;
  last_sender_index_ = sender_index;
}

std::optional<WgError> MacSigner::take_cookie_reply(const Identity& id, Bytes msg, TimePoint now) {
  // A reply is accepted only while a mac1 is held and only if it is addressed to the sender index
  // of the last stamped message.
  if (!last_mac1_ || wire::read_le32(msg.data() + wire::RECEIVER_INDEX) != last_sender_index_) {
    return WgError::UnexpectedPacket;
  }
  CookieNonce nonce{};
  std::copy(msg.begin() + wire::COOKIE_NONCE, msg.begin() + wire::COOKIE_SEALED, nonce.begin());
  Mac cookie{};
  // The cookie is bound to that mac1 as associated data; a failed open keeps last_mac1_, so a
  // genuine reply can still arrive.
  if (!xaead_open(id.cookie_from_peer, nonce, msg.subspan(wire::COOKIE_SEALED), *last_mac1_, cookie)) {
    return WgError::InvalidAeadTag;
  }
  cookie_ = cookie;
  cookie_received_ = now;
  last_mac1_.reset();  // one cookie per message sent
  return std::nullopt;
}

bool MacChecker::mac1_valid(const Identity& id, Bytes msg) const {
  return equal(mac(id.mac1_to_us, up_to_mac1(msg)), mac1_of(msg));
}

bool MacChecker::mac2_valid(Bytes msg, const std::optional<boost::asio::ip::udp::endpoint>& source,
                            TimePoint now) {
  return equal(mac(cookie_for(source, now), up_to_mac2(msg)), mac2_of(msg));
}

void MacChecker::write_cookie_reply(const Identity& id, Bytes msg,
                                    const std::optional<boost::asio::ip::udp::endpoint>& source,
                                    TimePoint now, MutBytes out) {
  std::uint8_t* r = out.data();
  wire::write_type(r, MESSAGE_COOKIE_REPLY);
  wire::write_le32(r + wire::RECEIVER_INDEX, wire::read_le32(msg.data() + wire::SENDER_INDEX));
  CookieNonce nonce{};
  random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), r + wire::COOKIE_NONCE);
  const Mac cookie = cookie_for(source, now);
  // The last mac1 of the answered message becomes the associated data, which is what the sender's
  // take_cookie_reply opens with.
  xaead_seal(id.cookie_from_us, nonce, cookie, mac1_of(msg), out.subspan(wire::COOKIE_SEALED, MAC_LEN + TAG_LEN));
}

Mac MacChecker::cookie_for(const std::optional<boost::asio::ip::udp::endpoint>& source, TimePoint now) {
  // Renews the secret on first use and once it reaches COOKIE_SECRET_MAX_AGE; cookies given out
  // under the old secret then no longer match mac2.
  if (!secret_born_ || now - *secret_born_ >= COOKIE_SECRET_MAX_AGE) {
    random_bytes(secret_);
    secret_born_ = now;
  }
  return mac(secret_, address_bytes(source));
}

}  // namespace kelvo::wireguard
