/*
 * Checks that handshake messages and E2E payloads serialize to exact JSON text, and that
 * build_path_handshake produces what the server expects. The first two tests fix the field order
 * and byte-array format through to_json alone. The later tests build handshakes from a Session
 * created with the FakePeer's server public key, rebuild the expected message from the session's
 * own state, and open the sealed payload with the server's secret. Only the sealed payload differs
 * between runs, so it is compared by opening it rather than as text.
 */
#include "kelvo/client/handshake.hpp"

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/packet_copies.hpp"

namespace kelvo::client {
namespace {

// "[a,a+1,...,b]" for a run of numbers.
std::string number_run(int from, int to) {
  // Example: number_run(0, 3) gives "[0,1,2,3]"; when from is greater than to the loop never runs
  // and the result is "[]".
  std::string s = "[";
  // The comma goes before every number except the first, so there is no trailing comma.
  for (int i = from; i <= to; ++i) s += (i > from ? "," : "") + std::to_string(i);
  return s + "]";
}

TEST(Handshake, MessageJsonIsByteExact) {
  HandshakeMessage m;
  // The expected text below uses number_run(0, 15), so this fills session_id with 0, 1, ..., 15.
  for (size_t i = 0; i < m.session_id.size(); ++i) m.session_id[i] = static_cast<std::uint8_t>(i);
  m.path_id = 0;
  m.eph_public_key.fill(7);
  m.obfuscation_params.key = core::Bytes(32, 255);
  m.obfuscation_params.layers = 1;
  m.obfuscation_params.max_padding = 16;
  m.obfuscation_params.function_combo = {5};
  // An identity table, so its expected JSON is simply number_run(0, 255).
  for (size_t i = 0; i < 256; ++i) m.obfuscation_params.fn_initor.substitution_table[i] = static_cast<std::uint8_t>(i);
  m.obfuscation_params.fn_initor.random_value = 200;
  m.e2e_encrypted_payload = {1, 2, 255};
  m.target_server_pubkey_hash.fill(0);

  const std::string sevens = "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]";
  const std::string ones = "[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,"
                           "255,255,255,255,255,255,255,255,255,255]";
  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // Byte arrays come out as JSON arrays of decimal numbers, fields appear in declaration order,
  // and no whitespace is written anywhere.
  EXPECT_EQ(to_json(m), R"({"session_id":)" + number_run(0, 15) + R"(,"path_id":0,"eph_public_key":)" + sevens +
                            R"(,"obfuscation_params":{"key":)" + ones +
                            R"(,"layers":1,"max_padding":16,"function_combo":[5],"fn_initor":{"substitution_table":)" +
                            number_run(0, 255) + R"(,"random_value":200}},"e2e_encrypted_payload":[1,2,255],)" +
                            R"("target_server_pubkey_hash":)" + zeros + "}");

  // A chain of several functions keeps its order, and an empty payload still appears as "[]"
  // rather than being left out.
  m.obfuscation_params.function_combo = {0, 11, 4};
  m.e2e_encrypted_payload.clear();
  const std::string json = to_json(m);
  EXPECT_NE(json.find(R"("function_combo":[0,11,4],)"), std::string::npos);
  EXPECT_NE(json.find(R"("e2e_encrypted_payload":[],)"), std::string::npos);
}

TEST(Handshake, E2ePayloadJson) {
  struct Case {
    E2ePayload payload;
    const char* json;
  };
  // The last case checks that a quote and a backslash inside a value are escaped as \" and \\.
  const Case cases[] = {
      {{"tok", "eu-west"}, R"({"user_token":"tok","desired_region":"eu-west"})"},
      {{"", ""}, R"({"user_token":"","desired_region":""})"},
      {{"a", "q\"b\\c"}, R"({"user_token":"a","desired_region":"q\"b\\c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.payload), c.json);
}

// The server's view of a built handshake: the values it must find in it.
TEST(Handshake, BuiltForAPath) {
  testing_peer::FakePeer peer;
  Session session(peer.server.public_key);
  // Two handshakes on one session, for path ids 0 and 1; each call adds a path entry, which the
  // next assertion counts.
  const std::string first = build_path_handshake(session, 0, "", "r\"1");
  const std::string second = build_path_handshake(session, 1, "", "r\"1");
  ASSERT_EQ(session.paths.size(), 2u);

  // Rebuild the expected message from the session; only the sealed payload is random.
  const std::string sealed_key = R"(,"e2e_encrypted_payload":[)";
  for (const auto& [json, path] : {std::pair{first, 0}, std::pair{second, 1}}) {
    HandshakeMessage expected;
    expected.session_id = session.session_id;
    expected.path_id = static_cast<std::uint8_t>(path);
    expected.eph_public_key = session.crypto.eph_public;
    expected.obfuscation_params = session.paths[static_cast<size_t>(path)].params;
    expected.target_server_pubkey_hash = core::pubkey_hash(peer.server.public_key);
    const std::string want = to_json(expected);
    // at is where the payload key starts in the expected text; since the two prefixes match, the
    // same offset also holds in the built JSON.
    const size_t at = want.find(sealed_key);
    ASSERT_EQ(json.substr(0, at + sealed_key.size()), want.substr(0, at + sealed_key.size()));
    // The expected payload is empty, so the rest of want starts with
    // "],"target_server_pubkey_hash"; everything after the built payload must match it.
    ASSERT_EQ(json.substr(json.find("],\"target_server_pubkey_hash\"")), want.substr(at + sealed_key.size()));

    // The sealed payload opens on the server to the escaped E2E JSON; 60 bytes longer.
    core::Bytes sealed;
    // Cuts out the comma-separated numbers between the payload's brackets.
    std::string numbers = json.substr(at + sealed_key.size());
    numbers = numbers.substr(0, numbers.find(']'));
    // Parses one decimal number per step; when no comma is left, find returns npos and the last
    // number runs to the end.
    for (size_t pos = 0; pos < numbers.size();) {
      size_t end = numbers.find(',', pos);
      sealed.push_back(static_cast<std::uint8_t>(std::stoi(numbers.substr(pos, end - pos))));
      pos = end == std::string::npos ? numbers.size() : end + 1;
    }
    const std::string e2e = R"({"user_token":"","desired_region":"r\"1"})";
    ASSERT_EQ(sealed.size(), e2e.size() + 60);
    core::Key eph{};
    // The first 32 bytes are the sender's ephemeral public key; the server combines it with its
    // own secret through x25519 to derive the key that opens the rest.
    std::copy(sealed.begin(), sealed.begin() + 32, eph.begin());
    core::SessionCrypto opener(core::derive_e2e_key(core::x25519(peer.server.secret, eph)), core::Key{});
    auto opened = core::open_packet(opener, std::span(sealed).subspan(32));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened.value().begin(), opened.value().end()), e2e);
  }
  // Every path draws its own params, so the two messages differ from the params field onward.
  EXPECT_NE(first.substr(first.find("\"obfuscation_params\"")), second.substr(second.find("\"obfuscation_params\"")));
}

TEST(Handshake, ChainOfOneFunction) {
  testing_peer::FakePeer peer;
  Session session(peer.server.public_key);
  std::string json;
  // Draw until the path gets a one-function chain; a third of the draws do.
  for (int i = 0; i < 200; ++i) {
    // Each rebuild of path 0 draws new params, so the loop retries until the draw has exactly one
    // layer; 200 tries make a miss very unlikely.
    json = build_path_handshake(session, 0, "t", "r");
    if (session.paths[0].params.layers == 1) break;
  }
  ASSERT_EQ(session.paths[0].params.layers, 1);
  // The single function id is read back from the session, since the draw picks it.
  const std::string combo = R"("function_combo":[)" + std::to_string(session.paths[0].params.function_combo[0]) + "]";
  // The fields must appear next to each other and in this order, with the combo written as a
  // one-element array.
  EXPECT_NE(json.find(R"("layers":1,"max_padding":16,)" + combo + R"(,"fn_initor":{"substitution_table":[)"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::client
