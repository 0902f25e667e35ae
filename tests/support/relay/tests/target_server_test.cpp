// The test relay's server side against the client's own session: whatever
// the client seals and obfuscates opens here, and what we send down opens
// there, in order, on any path.
#include <gtest/gtest.h>

#include <string>

#include "../target_server.hpp"
#include "kelvo/client/handshake.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/session_copies.hpp"

namespace kelvo::test_relay {
namespace {

// Byte copy of a string, used for payloads handed to session_send.
core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
// A view of the string's bytes without copying, valid only while s lives.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Members initialise in declaration order. The server key therefore exists before client takes its
// public key, and first is opened before session is built from it.
struct Pair {
  core::KeyPair server = core::generate_keypair();
  client::Session client{server.public_key};
  // The server's view after the client's first path (id 0) handshake.
  OpenedHandshake first = open_handshake(server, span_of(client::build_path_handshake(client, 0, "tok\"en", "eu")));
  ServerSession session{server, first};

  Pair() { session.obfuscators.insert_or_assign(0, core::Obfuscator(first.params)); }

  core::Bytes uplink(std::uint32_t stream, std::string_view payload) {
    auto packet = client::session_send(client, stream, bytes(payload));
    EXPECT_TRUE(packet.has_value());
    return client::encode_data_frame(client.session_id, *packet);
  }
  // Decodes the frame and lets the client session open it, returning any stream packets it
  // releases.
  std::vector<core::StreamPacket> downlink(const core::Bytes& frame) {
    auto f = client::decode_data_frame(frame);
    return client::session_receive(client, f->path_id, f->seq, f->payload.data());
  }
};

// Both sides must hold the same session id, ephemeral key and derived key. The token contains a
// quote, so JSON escaping must survive the seal.
TEST(TargetServer, OpensTheClientsHandshake) {
  Pair p;
  EXPECT_EQ(p.first.session_id, p.client.session_id);
  EXPECT_EQ(p.first.eph_public, p.client.crypto.eph_public);
  EXPECT_EQ(p.first.payload.user_token, "tok\"en");
  EXPECT_EQ(p.first.payload.desired_region, "eu");
  EXPECT_EQ(p.session.crypto.key, p.client.crypto.key);
  EXPECT_EQ(p.first.params.function_combo, p.client.paths.at(0).params.function_combo);
}

TEST(TargetServer, RefusesAHandshakeForAnotherKey) {
  Pair p;
  const core::KeyPair other = core::generate_keypair();
  const std::string hs = client::build_path_handshake(p.client, 1, "t", "r");
  try {
    open_handshake(other, span_of(hs));
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "handshake is meant for another server key");
  }
}

// Path 1 is registered from its own handshake. Frames are fed as 1, 2, 0, 3, 3: the first two wait
// until 0 arrives, then all three come out in order, and the second 3 yields nothing.
TEST(TargetServer, UplinkOpensInOrderAcrossPathsAndDropsDuplicates) {
  Pair p;
  const auto hs1 = open_handshake(p.server, span_of(client::build_path_handshake(p.client, 1, "t", "r")));
  p.session.obfuscators.insert_or_assign(1, core::Obfuscator(hs1.params));
  std::vector<core::Bytes> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(p.uplink(0, std::to_string(i)));
  // Numbers 1 and 2 overtake 0; 3 comes twice.
  std::vector<std::string> got;
  for (int i : {1, 2, 0, 3, 3}) {
    auto f = client::decode_data_frame(frames[i]);
    auto up = receive_uplink(p.session, f->path_id, frames[i]);
    for (auto& packet : up.packets) got.emplace_back(packet.payload.begin(), packet.payload.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(TargetServer, FaultsAreNamed) {
  Pair p;
  const auto frame = p.uplink(0, "x");
  auto wrong_path = receive_uplink(p.session, 7, frame);
  ASSERT_EQ(wrong_path.faults.size(), 1u);
  EXPECT_EQ(wrong_path.faults[0], fmt::format("path 7: message of {} bytes is no data frame", frame.size()));
  core::Bytes bad = client::encode_data_frame(p.session.id, core::ScheduledPacket{5, 0, {0xFF}});
  EXPECT_EQ(receive_uplink(p.session, 0, bad).faults, std::vector<std::string>{"path 0: deobfuscation failed for seq=5"});
}

TEST(TargetServer, DownlinkOpensAtTheClient) {
  Pair p;
  const std::string creds = R"({"mtu":1420})";
  // 0xFFFFFFFF is the stream the credentials come down on in the relay program test.
  const auto sealed = seal_stream_packet(p.session, 0xFFFFFFFF, span_of(creds));
  auto packets = p.downlink(frame_for_path(p.session, 0, 0, sealed));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].stream_id, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(packets[0].payload.begin(), packets[0].payload.end()), creds);
  // The same sealed packet under a new number is a replay at the client.
  EXPECT_TRUE(p.downlink(frame_for_path(p.session, 0, 1, sealed)).empty());
}

}  // namespace
}  // namespace kelvo::test_relay
