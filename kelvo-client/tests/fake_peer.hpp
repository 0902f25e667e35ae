// The relay and target server of a session, framing both ways and checking
// what the client sends.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include "server_side.hpp"
#include "kelvo/test_support/packet_copies.hpp"
#include "kelvo/test_support/session_copies.hpp"

namespace kelvo::client::testing_peer {

struct FakePeer : ServerSide {
  // An uplink frame as the server reads it.
  core::StreamPacket receive(const SessionId& expected_session, const core::Bytes& frame) {
    auto inbound = decode_data_frame(frame);
    EXPECT_TRUE(inbound);
    EXPECT_TRUE(std::equal(expected_session.begin(), expected_session.end(), frame.begin()));
    auto sealed = core::deobfuscate(paths.at(inbound->path_id), inbound->payload.data());
    EXPECT_TRUE(sealed);
    auto plain = core::open_packet(*crypto, *sealed);
    EXPECT_TRUE(plain.ok());
    return *split_stream_packet(plain.value());
  }

  static core::Bytes stream(std::uint32_t id, const core::Bytes& payload) {
    core::Bytes b(4 + payload.size());
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    for (size_t i = 0; i < payload.size(); ++i) b[4 + i] = payload[i];
    return b;
  }
};

}  // namespace kelvo::client::testing_peer
