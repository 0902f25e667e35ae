/*
 * Tests the client Session against a FakePeer acting as the target server. SessionFixture draws
 * params for each new path and then lets the peer learn the session, so the peer can open uplink
 * frames and seal downlink bodies. Uplink goes through session_send or the in-place variant and is
 * checked by the peer; downlink goes through session_receive and checks reordering, losses,
 * replays and forged bodies. The last tests cover path params, the reorder timeout, and the data
 * frame layout.
 */
#include "kelvo/client/session.hpp"

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "kelvo/core/obfuscation/registry.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/packets.hpp"
#include "kelvo/test_support/session_copies.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using testing_peer::FakePeer;
using test_support::logged;

struct SessionFixture : ::testing::Test {
  FakePeer peer;
  Session session{peer.server.public_key};

  // learn must come after the new params; a path added later is unknown to the peer until learn
  // runs again.
  void add_paths(std::initializer_list<std::uint8_t> ids) {
    for (auto id : ids) new_path_params(session, id);
    peer.learn(session);
  }
};

TEST_F(SessionFixture, NewSession) {
  EXPECT_TRUE(session.paths.empty());
  EXPECT_EQ(session.server_pubkey, peer.server.public_key);
  // Defaults of a new session: a 200ms reorder timeout and both sequence counters at 0.
  EXPECT_EQ(session.reorder.timeout, 200ms);
  EXPECT_EQ(session.reorder.next_seq, 0u);
  EXPECT_EQ(session.scheduler.next_seq.load(), 0u);
  // A reset gives a new id and keys, and numbering from 0 again.
  add_paths({1});
  session_send(session, 0, core::Bytes{1});
  Session fresh(peer.server.public_key);
  EXPECT_NE(fresh.session_id, session.session_id);
  EXPECT_NE(fresh.crypto.eph_public, session.crypto.eph_public);
  session = std::move(fresh);
  new_path_params(session, 1);
  // A new session with a fresh path starts numbering from 0 again.
  EXPECT_EQ(session_send(session, 0, core::Bytes{1})->seq, 0u);
}

TEST_F(SessionFixture, UplinkReachesTheServer) {
  // With no path there is nothing to send, and the attempt takes no sequence number.
  EXPECT_EQ(session_send(session, 0, core::Bytes{9}), std::nullopt);  // no path yet
  add_paths({1, 2});
  std::map<std::uint8_t, int> per_path;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Payload sizes step by 37 bytes, from 0 up to 1443.
    const core::Bytes payload(i * 37, static_cast<std::uint8_t>(i));
    // The last send uses the largest stream id, so the peer must read all 32 bits of it.
    auto sent = session_send(session, i == 39 ? 0xFFFFFFFFu : 0, payload);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->seq, i);  // the failed first send used no sequence number
    ++per_path[sent->path_id];
    const core::StreamPacket got = peer.receive(session.session_id, encode_data_frame(session.session_id, *sent));
    EXPECT_EQ(got.stream_id, i == 39 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(got.payload, payload);
  }
  // Both paths carried more than 5 of the 40 packets.
  EXPECT_GT(per_path[1], 5);
  EXPECT_GT(per_path[2], 5);
}

TEST_F(SessionFixture, InPlaceUplinkInOneBufferIsWhatTheServerReads) {
  add_paths({1, 2});
  core::PacketPool pool;
  // Sizes from empty up to the pool's whole data room.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{1420}, pool.data_room()}) {
    SCOPED_TRACE(len);
    const core::Bytes payload(len, static_cast<std::uint8_t>(len));
    core::PacketBuffer buffer = pool.copy_of(payload);
    auto sent = session_send_in_place(session, 7, buffer);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->data.empty()) << "the body stays in the buffer";
    // The frame header goes into the headroom in front of the sealed body, so the whole frame sits
    // in one buffer.
    ASSERT_TRUE(put_data_frame_header(buffer, session.session_id, sent->seq, sent->path_id));
    const core::Bytes frame(buffer.data().begin(), buffer.data().end());
    const core::StreamPacket got = peer.receive(session.session_id, frame);
    EXPECT_EQ(got.stream_id, 7u);
    EXPECT_EQ(got.payload, payload);
    // The same header as the copying encoder writes.
    core::ScheduledPacket copied{sent->seq, sent->path_id,
                                 core::Bytes(frame.begin() + DATA_FRAME_HEADER_LEN, frame.end())};
    EXPECT_EQ(encode_data_frame(session.session_id, copied), frame);
  }
  // Without the headroom for the stream id nothing is sent.
  core::PacketBuffer cramped = core::PacketBuffer::standalone(8);
  ASSERT_TRUE(cramped.set_window(3, 8));
  EXPECT_EQ(session_send_in_place(session, 7, cramped), std::nullopt);
  EXPECT_EQ(cramped.offset(), 3u);
}

TEST_F(SessionFixture, DownlinkComesOutInOrder) {
  add_paths({1, 2});
  const core::Bytes b0 = peer.body(1, FakePeer::stream(0, {0xA0}));
  const core::Bytes b1 = peer.body(2, FakePeer::stream(0, {0xA1}));
  const core::Bytes b2 = peer.body(1, FakePeer::stream(0xFFFFFFFF, {0xA2}));
  // Body 0 is delivered at once, body 2 is held as it is out of order, and body 1 then releases
  // both 1 and 2 even though it came on another path.
  auto r0 = session_receive(session, 1, 0, b0);
  auto r2 = session_receive(session, 1, 2, b2);
  auto r1 = session_receive(session, 2, 1, b1);
  ASSERT_EQ(r0.size(), 1u);
  EXPECT_EQ(r0[0].payload, core::Bytes{0xA0});
  EXPECT_TRUE(r2.empty());
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0].payload, core::Bytes{0xA1});
  EXPECT_EQ(r1[1].stream_id, 0xFFFFFFFFu);
  EXPECT_EQ(r1[1].payload, core::Bytes{0xA2});
}

TEST_F(SessionFixture, InPlaceDownlinkOpensEachFrameWhereItWasReceived) {
  add_paths({1, 2});
  core::PacketPool pool;
  std::vector<StreamBuffer> out;
  // Frames as the relay sends them, the second number first, each copied
  // once into a pooled buffer.
  const core::Bytes big(1420, 0xB0);
  // The first frame carries seq 1 on path 2, the second seq 0 on path 1; out must come back
  // ordered by seq, so stream 6 comes before stream 5.
  const core::Bytes frames[] = {
      encode_data_frame(session.session_id, {1, 2, peer.body(2, FakePeer::stream(5, {0xB1}))}),
      encode_data_frame(session.session_id, {0, 1, peer.body(1, FakePeer::stream(6, big))}),
  };
  for (const auto& f : frames) {
    core::PacketBuffer message = pool.copy_of(f);
    auto header = take_data_frame_header(message);
    ASSERT_TRUE(header);
    // Byte 20 is the path id, after the 16-byte session id and the 4-byte seq.
    EXPECT_EQ(header->path_id, f[20]);
    session_receive_in_place(session, header->path_id, header->seq, std::move(message), out);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].stream_id, 6u);
  EXPECT_EQ(test_support::bytes_of(out[0].packet), big);
  // Frame header, pad count, nonce and stream id came off the front: nothing moved.
  EXPECT_EQ(out[0].packet.offset(), core::PACKET_HEADROOM + DATA_FRAME_HEADER_LEN + 1 + core::NONCE_LEN + 4);
  EXPECT_EQ(out[1].stream_id, 5u);
  EXPECT_EQ(test_support::bytes_of(out[1].packet), core::Bytes{0xB1});
  out.clear();
  // Clearing the output returns every pooled buffer.
  EXPECT_EQ(pool.buffers_out(), 0u);

  // A message shorter than a header is left as it was; a forged body gives
  // nothing, with its line.
  core::PacketBuffer short_one = pool.copy_of(core::Bytes(DATA_FRAME_HEADER_LEN - 1, 1));
  EXPECT_FALSE(take_data_frame_header(short_one));
  EXPECT_EQ(short_one.size(), DATA_FRAME_HEADER_LEN - 1);
  core::Bytes forged = peer.body(1, FakePeer::stream(0, {1}));
  // The first body byte gives the padding length, so size - padding - 1 is the last byte before
  // the padding.
  forged[forged.size() - forged[0] - 1] ^= 1;  // the tag's last byte
  const auto lines = logged([&] { session_receive_in_place(session, 1, 2, pool.copy_of(forged), out); });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARN kelvo_client::session: downlink E2E decrypt failed: decryption failed: invalid "
                       "ciphertext or key"});
}

TEST_F(SessionFixture, ShortPlaintexts) {
  add_paths({3});
  std::vector<core::StreamPacket> got;
  const auto lines = logged([&] {
    // A 4-byte plaintext holds just the stream id and gives an empty payload; 3 bytes is too
    // short, and it is dropped without a log line.
    got = session_receive(session, 3, 0, peer.body(3, {0, 0, 0, 0}));
    auto three = session_receive(session, 3, 1, peer.body(3, {0, 0, 0}));
    EXPECT_TRUE(three.empty());
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stream_id, 0u);
  EXPECT_TRUE(got[0].payload.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(SessionFixture, MalformedBodiesCountAsLosses) {
  add_paths({1});
  const core::Bytes bad{0x05, 1, 2, 3};
  std::vector<std::string> lines = logged([&] {
    // Two bad bodies, a good one, then an empty one: three losses on path 1, and the path stays
    // alive after two but not after the third.
    session_receive(session, 1, 7, bad);
    session_receive(session, 1, 8, bad);
    // A good frame in between does not reset the run of losses.
    EXPECT_EQ(session_receive(session, 1, 0, peer.body(1, FakePeer::stream(0, {1}))).size(), 1u);
    EXPECT_TRUE(multipath::path_stats_mut(session.path_monitor, 1)->alive);
    session_receive(session, 1, 9, core::Bytes{});
    // No entry and no statistics for path 42: logged only.
    session_receive(session, 42, 3, peer.body(1, FakePeer::stream(0, {1})));
  });
  const std::vector<std::string> expected = {
      "WARN kelvo_client::session: path 1 deobfuscation failed for seq=7",
      "WARN kelvo_client::session: path 1 deobfuscation failed for seq=8",
      "WARN kelvo_client::session: path 1 deobfuscation failed for seq=9",
      "WARN kelvo_client::session: path 42 deobfuscation failed for seq=3",
  };
  EXPECT_EQ(lines, expected);
  const auto& stats = *multipath::path_stats_mut(session.path_monitor, 1);
  EXPECT_FALSE(stats.alive);
  EXPECT_EQ(stats.loss_count, 3u);
  // Samples equal the three losses: the good frame added none here.
  EXPECT_EQ(stats.sample_count, 3u);
  EXPECT_EQ(multipath::path_stats_mut(session.path_monitor, 42), nullptr);
  // The weight stays until the next update.
  EXPECT_EQ(session.scheduler.weights.count(1), 1u);
}

TEST_F(SessionFixture, ResentFramesAreDroppedOrRefused) {
  add_paths({1});
  const core::Bytes b0 = peer.body(1, FakePeer::stream(0, {1}));
  ASSERT_EQ(session_receive(session, 1, 0, b0).size(), 1u);
  std::vector<core::StreamPacket> late, replayed;
  const auto lines = logged([&] {
    // The same body again at seq 0 is behind the reorder window and dropped silently; at seq 1 it
    // gets past reordering, and decryption refuses the repeated counter.
    late = session_receive(session, 1, 0, b0);
    replayed = session_receive(session, 1, 1, b0);
  });
  EXPECT_TRUE(late.empty());
  EXPECT_TRUE(replayed.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARN kelvo_client::session: downlink E2E decrypt failed: replay detected: counter 0 (highest "
                       "seen 0)"});
  // A body from someone without the key fails authentication the same way.
  const auto forged = logged([&] {
    FakePeer stranger;
    stranger.learn(session);
    // The stranger's crypto gets keys that are not the session's, and its counter starts at 5, so
    // authentication fails rather than the replay check.
    stranger.crypto.emplace(core::Key{}, core::Key{});
    stranger.crypto->send_counter = 5;
    session_receive(session, 1, 2, stranger.body(1, FakePeer::stream(0, {1})));
  });
  EXPECT_EQ(forged, std::vector<std::string>{
                        "WARN kelvo_client::session: downlink E2E decrypt failed: decryption failed: invalid "
                        "ciphertext or key"});
}

TEST_F(SessionFixture, NewPathParams) {
  const core::FunctionRegistry registry = core::build_registry();
  // Thirty draws: each has 1 to 3 layers, a chain of that many functions taken from the registry's
  // group for that layer count, padding 16 and a 32-byte key.
  for (int i = 0; i < 30; ++i) {
    const auto p = new_path_params(session, 5);
    ASSERT_GE(p.layers, 1);
    ASSERT_LE(p.layers, 3);
    EXPECT_EQ(p.function_combo.size(), p.layers);
    const auto& group = registry.combo_groups[p.layers - 1];
    EXPECT_NE(std::find(group.begin(), group.end(), p.function_combo), group.end());
    EXPECT_EQ(p.max_padding, 16);
    EXPECT_EQ(p.key.size(), 32u);
  }
  new_path_params(session, 2);
  auto& stats = *multipath::path_stats_mut(session.path_monitor, 5);
  stats.alive = false;
  multipath::record_rtt(stats, 10ms, 100);
  const auto old_key = session.paths[0].params.key;
  // Drawing again for path 5 keeps its place at index 0 but gives a new key, resets its statistics
  // to alive with no RTT samples, and leaves one weight per path.
  const auto p = new_path_params(session, 5);
  ASSERT_EQ(session.paths.size(), 2u);
  EXPECT_EQ(session.paths[0].path_id, 5);
  EXPECT_EQ(session.paths[1].path_id, 2);
  EXPECT_EQ(session.paths[0].params.key, p.key);
  EXPECT_NE(p.key, old_key);
  EXPECT_TRUE(stats.alive);
  EXPECT_TRUE(stats.rtt_samples.empty());
  EXPECT_EQ(session.scheduler.weights.size(), 2u);
}

TEST_F(SessionFixture, ReorderTimeoutFollowsTheStatistics) {
  add_paths({1, 2});
  multipath::record_rtt(*multipath::path_stats_mut(session.path_monitor, 1), 50ms, 100);
  multipath::record_rtt(*multipath::path_stats_mut(session.path_monitor, 2), 80ms, 100);
  session.scheduler.credits[1] = 5;
  update_reorder_timeout(session);
  // The weights are inverse RTTs normalized: (1/50)/(1/50 + 1/80) is about 0.615 for path 1; the
  // update also clears the credits.
  EXPECT_EQ(session.reorder.timeout, 190ms);
  EXPECT_NEAR(session.scheduler.weights.at(1), (1.0 / 50) / (1.0 / 50 + 1.0 / 80), 1e-12);
  EXPECT_TRUE(session.scheduler.credits.empty());
}

TEST(DataFrame, Layout) {
  SessionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xF0 + i);
  // Layout: the 16-byte session id, the seq most significant byte first, the path id, then the
  // payload.
  const core::Bytes frame = encode_data_frame(id, core::ScheduledPacket{0x01020304, 9, {0xAA, 0xBB}});
  const core::Bytes expected{0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB,
                             0xFC, 0xFD, 0xFE, 0xFF, 0x01, 0x02, 0x03, 0x04, 9,    0xAA, 0xBB};
  EXPECT_EQ(frame, expected);
  auto in = decode_data_frame(frame);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->seq, 0x01020304u);
  EXPECT_EQ(in->path_id, 9);
  EXPECT_EQ(test_support::bytes_of(in->payload), (core::Bytes{0xAA, 0xBB}));
  // 21 bytes is a whole header with an empty payload; 20 bytes is too short and gives nullopt.
  EXPECT_TRUE(decode_data_frame(std::span(frame).first(21))->payload.empty());
  EXPECT_EQ(decode_data_frame(std::span(frame).first(20)), std::nullopt);
}

}  // namespace
}  // namespace kelvo::client
