// The run's tunnel from the keys the server minted: strict standard base64
// of exactly 32 bytes each, server key first.
#include <gtest/gtest.h>

#include <sodium.h>

#include "kelvo/wg/run.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/wireguard/crypto.hpp"

namespace kelvo::wg {
namespace {

// Encodes with libsodium's original alphabet and padding, the form decode_key accepts, so tests
// can build both valid keys and keys of the wrong length.
std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string key_text(const wireguard::Key& key) { return b64({key.begin(), key.end()}); }

TEST(WgKeys, KeysMustBeCanonicalBase64OfThirtyTwoBytes) {
  Runtime runtime{1};
  auto keys = wireguard::x25519_generate();
  const std::string good = key_text(keys.public_key);
  const std::string priv = key_text(keys.private_key);
  // Forty-three characters is not a multiple of four, so without padding it fails as base64; with
  // one "=" appended it decodes to 32 bytes and the failure moves to the tunnel's construction.
  const std::string zeros(43, 'A');
  struct Case {
    std::string server_pub;
    std::string client_priv;
    std::vector<std::string> chain;  // empty: the tunnel is built
  };
  // server_pub is decoded first, so when it fails client_priv is never looked at; a length error
  // has no decode phrase because decoding itself succeeded.
  const std::vector<Case> cases = {
      {good, priv, {}},
      {b64(std::vector<std::uint8_t>(31, 1)), "not even looked at", {"server_pub must be 32 bytes after base64"}},
      {"not base64!", priv, {"decode wg server_pub from credentials", "invalid standard base64"}},
      {zeros, priv, {"decode wg server_pub from credentials", "invalid standard base64"}},             // no padding
      {zeros.substr(0, 42) + "B=", priv, {"decode wg server_pub from credentials", "invalid standard base64"}},
      {good + "\n", priv, {"decode wg server_pub from credentials", "invalid standard base64"}},
      {good, b64(std::vector<std::uint8_t>(33, 1)), {"client_priv must be 32 bytes after base64"}},
      {good, "-_-_", {"decode wg client_priv from credentials", "invalid standard base64"}},  // URL-safe alphabet
      {zeros + "=", priv, {"wireguard tunnel: the peer public key is not a usable X25519 key"}},
  };
  for (const auto& c : cases) {
    client::WgCredentialsPayload creds{c.server_pub, c.client_priv, asio::ip::make_address_v4("10.7.0.2"), 1420};
    std::vector<std::string> chain;
    try {
      // A built tunnel must be non-null; chain then stays empty, matching the first case.
      EXPECT_TRUE(tunnel_from_credentials(creds));
    } catch (const Error& e) {
      // The chain lists context phrases outermost first, as the expected vectors show.
      chain = e.chain();
    }
    // Streaming both keys names the failing case.
    EXPECT_EQ(chain, c.chain) << c.server_pub << " / " << c.client_priv;
  }
}

}  // namespace
}  // namespace kelvo::wg
