#include "kelvo/wireguard/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvo::wireguard {
namespace {

std::string hex(Bytes b) {
  std::string s;
  for (std::uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Crypto, Tai64nLabelsAreBigEndianSecondsThenNanoseconds) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point t;
    std::string label;
  } cases[] = {
      {epoch, "400000000000000a00000000"},
      {epoch + milliseconds(1500), "400000000000000b1dcd6500"},
      {epoch + seconds(1700000000) + nanoseconds(999999000), "400000006553f10a3b9ac618"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(tai64n(c.t)), c.label);
}

TEST(Crypto, Blake2sAndX25519MatchPublishedVectors) {
  EXPECT_EQ(hex(hash({as_bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(hash({as_bytes("a"), as_bytes("bc")})), hex(hash({as_bytes("abc")})));

  auto key = [](const std::string& h) {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return k;
  };
  const Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob_public = key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared{};
  ASSERT_TRUE(x25519(alice, bob_public, shared));
  EXPECT_EQ(hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519(alice, Key{}, shared));  // a low-order point
}

}  // namespace
}  // namespace kelvo::wireguard
