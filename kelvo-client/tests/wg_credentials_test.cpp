/*
 * Checks how WgCredentialsPayload is read from and written to JSON. An object with its four fields
 * in any order, or a four-element array taken by position, reads into the payload. Bad input is
 * refused with the reader's message and its line and column. A written payload is an object in
 * field order that reads back equal.
 */
#include "kelvo/client/wg_credentials.hpp"

#include <gtest/gtest.h>

#include "kelvo/test_support/refusal.hpp"

namespace kelvo::client {
namespace {

using boost::asio::ip::make_address_v4;
using test_support::Refusal;
using test_support::refusal_of;

TEST(WgCredentials, Read) {
  EXPECT_EQ(json::read<WgCredentialsPayload>(
                R"({"server_pub":"c2VydmVy","client_priv":"Y2xpZW50","client_ip":"10.7.0.2","mtu":1420})"),
            (WgCredentialsPayload{"c2VydmVy", "Y2xpZW50", make_address_v4("10.7.0.2"), 1420}));
  // Field order does not matter, and 65535, the largest u16, is still a valid mtu.
  EXPECT_EQ(json::read<WgCredentialsPayload>(R"({"mtu":65535,"client_ip":"10.7.0.2","client_priv":"c","server_pub":"s"})"),
            (WgCredentialsPayload{"s", "c", make_address_v4("10.7.0.2"), 65535}));
  // The array form is positional: server_pub, client_priv, client_ip, mtu.
  EXPECT_EQ(json::read<WgCredentialsPayload>(R"(["s","c","10.7.0.2",1280])"),
            (WgCredentialsPayload{"s", "c", make_address_v4("10.7.0.2"), 1280}));

  // Each case pairs an input with its exact refusal: an IPv6 address, a prefix length, a numeric
  // address, an mtu past 65535, a missing field, a short array and a null address.
  const Refusal cases[] = {
      {R"({"server_pub":"s","client_priv":"c","client_ip":"fd00::2","mtu":1420})",
       R"(invalid IPv4 address syntax at line 1 column 57)"},
      {R"({"server_pub":"s","client_priv":"c","client_ip":"10.7.0.2/24","mtu":1420})",
       R"(invalid IPv4 address syntax at line 1 column 61)"},
      {R"({"server_pub":"s","client_priv":"c","client_ip":167772162,"mtu":1420})",
       R"(invalid type: integer `167772162`, expected IPv4 address at line 1 column 57)"},
      {R"({"server_pub":"s","client_priv":"c","client_ip":"10.7.0.2","mtu":70000})",
       R"(invalid value: integer `70000`, expected u16 at line 1 column 70)"},
      {R"({"server_pub":"s","client_priv":"c","client_ip":"10.7.0.2"})",
       R"(missing field `mtu` at line 1 column 59)"},
      {R"(["s","c","10.7.0.2"])",
       R"(invalid length 3, expected struct WgCredentialsPayload with 4 elements at line 1 column 20)"},
      {R"({"server_pub":"s","client_priv":"c","client_ip":null,"mtu":1420})",
       R"(invalid type: null, expected IPv4 address at line 1 column 52)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of<WgCredentialsPayload>(c.input), c.message) << c.input;
}

TEST(WgCredentials, WrittenAndReadBack) {
  WgCredentialsPayload creds{"c2VydmVy", "Y2xpZW50", make_address_v4("100.64.0.9"), 1280};
  EXPECT_EQ(json::to_json(creds), R"({"server_pub":"c2VydmVy","client_priv":"Y2xpZW50","client_ip":"100.64.0.9","mtu":1280})");
  // Reading the written text back must give an equal payload.
  EXPECT_EQ(json::read<WgCredentialsPayload>(json::to_json(creds)), creds);
}

}  // namespace
}  // namespace kelvo::client
