/*
 * Checks parsing of numeric socket addresses, formatting them back, and the error chain of the
 * throwing variant.
 */
#include "kelvo/common/net_addr.hpp"

#include <gtest/gtest.h>

#include "kelvo/common/error.hpp"

namespace kelvo {
namespace {

TEST(SocketAddr, ParseAndFormat) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // formatted back, or none for a rejection
  };
  // Only a dotted IPv4 address or a bracketed IPv6 address with a decimal port up to 65535 is
  // accepted. Names, signs, leading zeros, zone suffixes, missing ports and surrounding spaces are
  // refused.
  const Case cases[] = {
      {"1.1.1.1:53", "1.1.1.1:53"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"1.1.1.1", std::nullopt},
      {"1.1.1.1:", std::nullopt},
      {"1.1.1.1:65536", std::nullopt},
      {"1.1.1.1:+53", std::nullopt},
      {"1.1.1:53", std::nullopt},
      {"1.1.1.01:53", std::nullopt},
      {"1.1.1.256:53", std::nullopt},
      {"localhost:53", std::nullopt},
      {"::1:53", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1%1]:53", std::nullopt},
      {" 1.1.1.1:53", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = try_parse_socket_addr(c.in);
    ASSERT_EQ(a.has_value(), c.out.has_value());
    if (a) {
      EXPECT_EQ(format_socket_addr(*a), *c.out);
    }
  }
  // For a host name, parse_socket_addr throws an Error whose chain holds a single reason.
  try {
    parse_socket_addr("relay.example:443");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"invalid socket address syntax"});
  }
}

}  // namespace
}  // namespace kelvo
