// The protocol's timers and the cookie path, two of our tunnels on a driven clock.
#include "tunnel_pair.hpp"

#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard::testing {
namespace {

using namespace std::chrono_literals;

bool is_initiation(const Out& r) { return r.kind == WgResultKind::ToNetwork && r.bytes.size() == INITIATION_LEN; }
bool is_keepalive(const Out& r) { return r.kind == WgResultKind::ToNetwork && r.bytes.size() == TRANSPORT_MIN_LEN; }

// Completes a handshake that `init` opened from A.
void complete(TunnelPair& pair, const Out& init) {
  const Out response = pair.decap(*pair.b, init.bytes);
  ASSERT_EQ(response.bytes.size(), RESPONSE_LEN);
  const Out confirm = pair.decap(*pair.a, response.bytes);
  ASSERT_EQ(confirm.kind, WgResultKind::ToNetwork);
  pair.decap(*pair.b, confirm.bytes);
}

TEST(WgTimers, InitiatorRekeysAfterRekeyAfterTimeOnSend) {
  TunnelPair pair;
  pair.handshake();
  pair.clock.advance(119s);
  pair.expect_traffic();
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);

  pair.clock.advance(2s);
  const Keypair* old = pair.a->current_session();
  pair.expect_traffic();  // the old session still carries traffic
  EXPECT_EQ(pair.tick(*pair.b).kind, WgResultKind::Done);  // the responder leaves renewal to the initiator
  const Out init = pair.tick(*pair.a);
  ASSERT_TRUE(is_initiation(init));
  pair.expect_traffic();  // still on the old session while the handshake is under way
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);
  complete(pair, init);
  EXPECT_NE(pair.a->current_session(), old);
  pair.expect_traffic();
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);  // renewed once, not again
}

TEST(WgTimers, InitiatorRekeysWhenReceivingOnAnOldSession) {
  TunnelPair pair;
  pair.handshake();
  pair.clock.advance(REKEY_ON_RECEIVE_AGE - 1s);
  const Out early = pair.encap(*pair.b, ipv4_packet(8));
  pair.decap(*pair.a, early.bytes);
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);
  pair.clock.advance(1s);
  const Out late = pair.encap(*pair.b, ipv4_packet(8));
  pair.decap(*pair.a, late.bytes);
  EXPECT_TRUE(is_initiation(pair.tick(*pair.a)));
}

TEST(WgTimers, SessionsAreRejectedAfterRejectAfterTime) {
  TunnelPair pair;
  pair.handshake();
  const Out sealed_early = pair.encap(*pair.a, ipv4_packet(8));
  pair.clock.advance(REJECT_AFTER_TIME);
  EXPECT_EQ(pair.decap(*pair.b, sealed_early.bytes).error, "NoCurrentSession");
  // A packet to send now waits for a new handshake instead of using the old keys.
  const Packet p = ipv4_packet(8, 0x77);
  const Out init = pair.encap(*pair.a, p);
  ASSERT_TRUE(is_initiation(init));
  const Out response = pair.decap(*pair.b, init.bytes);
  const Out data = pair.decap(*pair.a, response.bytes);
  EXPECT_EQ(pair.decap(*pair.b, data.bytes).bytes, p);
}

TEST(WgTimers, MessageLimitsRekeyAndThenReject) {
  TunnelPair pair;
  pair.handshake();
  pair.a->current_session()->set_send_counter(REKEY_AFTER_MESSAGES);
  EXPECT_EQ(pair.encap(*pair.a, ipv4_packet(8)).bytes.size(), Keypair::sealed_len(28));
  EXPECT_TRUE(is_initiation(pair.tick(*pair.a)));

  TunnelPair limited;
  limited.handshake();
  limited.a->current_session()->set_send_counter(REJECT_AFTER_MESSAGES);
  EXPECT_TRUE(is_initiation(limited.encap(*limited.a, ipv4_packet(8))));
}

TEST(WgTimers, InitiationIsRetransmittedUntilRekeyAttemptTime) {
  TunnelPair pair;
  const Out first = pair.encap(*pair.a, ipv4_packet(8, 0x55));
  ASSERT_TRUE(is_initiation(first));
  pair.clock.advance(REKEY_TIMEOUT - 1s);
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);
  pair.clock.advance(1s + REKEY_TIMEOUT_JITTER_MAX);
  const Out second = pair.tick(*pair.a);
  ASSERT_TRUE(is_initiation(second));
  EXPECT_NE(second.bytes, first.bytes);  // new ephemeral key and index
  // A response to the replaced initiation answers nothing any more.
  EXPECT_EQ(pair.decap(*pair.a, pair.decap(*pair.b, first.bytes).bytes).error, "UnexpectedPacket");

  // Ticking once a second: each retry comes REKEY_TIMEOUT (plus jitter, rounded up to
  // the tick) after the previous one, until the attempt is REKEY_ATTEMPT_TIME old.
  auto elapsed = REKEY_TIMEOUT + REKEY_TIMEOUT_JITTER_MAX;  // since the first initiation
  auto last_retry = elapsed;
  int retries = 1;
  Out r;
  while (elapsed < REKEY_ATTEMPT_TIME + 10s) {
    pair.clock.advance(1s);
    elapsed += 1s;
    r = pair.tick(*pair.a);
    if (r.kind == WgResultKind::Error) break;
    if (!is_initiation(r)) continue;
    EXPECT_GE(elapsed - last_retry, REKEY_TIMEOUT);
    EXPECT_LE(elapsed - last_retry, REKEY_TIMEOUT + 1s);
    last_retry = elapsed;
    ++retries;
  }
  EXPECT_EQ(r.error, "ConnectionExpired");
  EXPECT_GE(elapsed, REKEY_ATTEMPT_TIME);
  EXPECT_LT(elapsed, REKEY_ATTEMPT_TIME + 7s);
  EXPECT_GE(retries, 15);  // more only when a jitter of zero lands on a tick
  EXPECT_LE(retries, 18);
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);  // given up: quiet

  // The packets queued for the abandoned attempt are gone: the next session starts with a keepalive.
  const Out init = pair.encap(*pair.a, {});
  ASSERT_TRUE(is_initiation(init));
  const Out response = pair.decap(*pair.b, init.bytes);
  const Out after = pair.decap(*pair.a, response.bytes);
  EXPECT_TRUE(is_keepalive(after));
}

TEST(WgTimers, PassiveKeepaliveAnswersDataAfterKeepaliveTimeout) {
  TunnelPair pair;
  pair.handshake();  // B received data from A
  pair.clock.advance(KEEPALIVE_TIMEOUT - 1s);
  EXPECT_EQ(pair.tick(*pair.b).kind, WgResultKind::Done);
  pair.clock.advance(1s);
  const Out keepalive = pair.tick(*pair.b);
  ASSERT_TRUE(is_keepalive(keepalive));
  EXPECT_EQ(pair.decap(*pair.a, keepalive.bytes).kind, WgResultKind::Done);
  pair.clock.advance(KEEPALIVE_TIMEOUT);
  EXPECT_EQ(pair.tick(*pair.b).kind, WgResultKind::Done);  // one per data received

  // Data sent back in time replaces the keepalive.
  pair.decap(*pair.b, pair.encap(*pair.a, ipv4_packet(8)).bytes);
  pair.clock.advance(1s);
  pair.decap(*pair.a, pair.encap(*pair.b, ipv4_packet(8)).bytes);
  pair.clock.advance(KEEPALIVE_TIMEOUT);
  EXPECT_EQ(pair.tick(*pair.b).kind, WgResultKind::Done);
}

TEST(WgTimers, UnansweredDataStartsANewHandshake) {
  TunnelPair pair;
  pair.handshake();
  pair.decap(*pair.a, pair.tick(*pair.b).bytes);  // nothing from B yet
  pair.encap(*pair.a, ipv4_packet(8));           // lost on the way
  pair.clock.advance(KEEPALIVE_TIMEOUT + REKEY_TIMEOUT - 1s);
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);
  pair.clock.advance(1s);
  EXPECT_TRUE(is_initiation(pair.tick(*pair.a)));
}

TEST(WgTimers, PersistentKeepaliveStartsTheSessionAndKeepsItWarm) {
  PairOptions options;
  options.keepalive_a = 25s;
  TunnelPair pair(options);
  const Out init = pair.tick(*pair.a);  // first tick, no session yet
  ASSERT_TRUE(is_initiation(init));
  complete(pair, init);

  pair.clock.advance(24s);
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);
  pair.clock.advance(1s);
  const Out keepalive = pair.tick(*pair.a);
  ASSERT_TRUE(is_keepalive(keepalive));
  EXPECT_EQ(pair.decap(*pair.b, keepalive.bytes).kind, WgResultKind::Done);
  pair.clock.advance(25s);
  EXPECT_TRUE(is_keepalive(pair.tick(*pair.a)));
}

TEST(WgTimers, KeysAreErasedAfterThreeRejectAfterTimes) {
  TunnelPair pair;
  pair.handshake();
  const Out sealed = pair.encap(*pair.b, ipv4_packet(8));
  pair.clock.advance(ZERO_KEYS_AFTER);
  EXPECT_EQ(pair.tick(*pair.a).kind, WgResultKind::Done);
  EXPECT_EQ(pair.a->current_session(), nullptr);
  EXPECT_EQ(pair.decap(*pair.a, sealed.bytes).error, "NoCurrentSession");
  EXPECT_TRUE(is_initiation(pair.encap(*pair.a, ipv4_packet(8))));
}

TEST(WgCookie, ResponderUnderLoadHandsOutACookieAndAcceptsMac2) {
  bool loaded = true;
  PairOptions options;
  options.b_under_load = [&] { return loaded; };
  TunnelPair pair(options);
  const Endpoint a_addr(boost::asio::ip::make_address("192.0.2.1"), 40000);
  const Endpoint elsewhere(boost::asio::ip::make_address("192.0.2.1"), 40001);

  const Out init = pair.encap(*pair.a, ipv4_packet(8));
  ASSERT_TRUE(is_initiation(init));
  EXPECT_EQ(Packet(init.bytes.end() - MAC_LEN, init.bytes.end()), Packet(MAC_LEN, 0));  // no cookie yet: mac2 zero
  const Out cookie = pair.decap(*pair.b, init.bytes, a_addr);
  ASSERT_EQ(cookie.kind, WgResultKind::ToNetwork);
  ASSERT_EQ(cookie.bytes.size(), COOKIE_REPLY_LEN);
  EXPECT_EQ(pair.decap(*pair.a, cookie.bytes).kind, WgResultKind::Done);
  EXPECT_EQ(pair.decap(*pair.a, cookie.bytes).error, "UnexpectedPacket");  // one cookie per message

  // The retransmission carries mac2, which holds for the address the cookie was made for.
  pair.clock.advance(REKEY_TIMEOUT + REKEY_TIMEOUT_JITTER_MAX);
  const Out retry = pair.tick(*pair.a);
  ASSERT_TRUE(is_initiation(retry));
  EXPECT_NE(Packet(retry.bytes.end() - MAC_LEN, retry.bytes.end()), Packet(MAC_LEN, 0));
  EXPECT_EQ(pair.decap(*pair.b, retry.bytes, elsewhere).bytes.size(), COOKIE_REPLY_LEN);
  const Out response = pair.decap(*pair.b, retry.bytes, a_addr);
  ASSERT_EQ(response.bytes.size(), RESPONSE_LEN);
  const Out data = pair.decap(*pair.a, response.bytes);
  EXPECT_EQ(pair.decap(*pair.b, data.bytes).kind, WgResultKind::ToTunnelV4);

  // A cookie that is too old is no longer used: the rekey two minutes later has no mac2.
  loaded = false;
  pair.clock.advance(COOKIE_SECRET_MAX_AGE);
  pair.expect_traffic();
  const Out rekey = pair.tick(*pair.a);
  ASSERT_TRUE(is_initiation(rekey));
  EXPECT_EQ(Packet(rekey.bytes.end() - MAC_LEN, rekey.bytes.end()), Packet(MAC_LEN, 0));
}

TEST(WgCookie, CookieReplyWithWrongSealIsRefused) {
  PairOptions options;
  options.b_under_load = [] { return true; };
  TunnelPair pair(options);
  const Out init = pair.encap(*pair.a, ipv4_packet(8));
  Out cookie = pair.decap(*pair.b, init.bytes);
  cookie.bytes[wire::COOKIE_SEALED] ^= 1;
  EXPECT_EQ(pair.decap(*pair.a, cookie.bytes).error, "InvalidAeadTag");
}

}  // namespace
}  // namespace kelvo::wireguard::testing
