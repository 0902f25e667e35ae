/*
 * Tests how `--backend-resolve` entries are parsed into host/endpoint pins and how the server
 * public key is parsed from 64 hex characters. It checks both accepted forms and the exact error
 * text for refused input. `chain_of` runs a call and joins the thrown `Error`'s chain into one
 * string, so each refusal is compared whole.
 */
#include "kelvo/client/wg_values.hpp"

#include <gtest/gtest.h>

#include "kelvo/common/error.hpp"

namespace kelvo::client {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using backend::ResolvePin;

// The error chain of a failing call, outermost first, joined by " / ".
template <class F>
std::string chain_of(F&& f) {
  // Only `Error` is caught: any other exception escapes and fails the test. A call that returns
  // normally yields "no error".
  try {
    f();
  } catch (const Error& e) {
    std::string out;
    // The separator goes only between messages, so a chain {"a", "b"} gives "a / b".
    for (const auto& m : e.chain()) out += (out.empty() ? "" : " / ") + m;
    return out;
  }
  return "no error";
}

TEST(BackendResolve, AcceptedForms) {
  struct Case {
    std::string entry, host, ip;
    std::uint16_t port;
  };
  // With no port, 443 is used. The port takes a leading `+` and leading zeros, and 0 is accepted.
  // After a closing `]`, text that does not start with `:` is dropped along with anything behind
  // it, so `[2001:db8::1]x:99` still gets 443. The host may be empty and keeps its case.
  const Case cases[] = {
      {"h:10.1.2.3", "h", "10.1.2.3", 443},
      {"h:10.1.2.3:8443", "h", "10.1.2.3", 8443},
      {"h:10.1.2.3:+80", "h", "10.1.2.3", 80},
      {"h:10.1.2.3:0080", "h", "10.1.2.3", 80},
      {"h:10.1.2.3:0", "h", "10.1.2.3", 0},
      {"h:10.1.2.3:65535", "h", "10.1.2.3", 65535},
      {"h:[2001:db8::1]", "h", "2001:db8::1", 443},
      {"h:[2001:db8::1]:8443", "h", "2001:db8::1", 8443},
      {"h:[2001:db8::1]x", "h", "2001:db8::1", 443},
      {"h:[2001:db8::1]x:99", "h", "2001:db8::1", 443},
      {"h:[10.1.2.3]:80", "h", "10.1.2.3", 80},
      {":10.1.2.3", "", "10.1.2.3", 443},
      {"API.Example.com:10.1.2.3", "API.Example.com", "10.1.2.3", 443},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries{c.entry};
    auto pins = parse_backend_resolve(entries);
    ASSERT_EQ(pins.size(), 1u) << c.entry;
    // The host and the endpoint are compared together as one pin.
    EXPECT_EQ(pins[0], (ResolvePin{c.host, tcp::endpoint(make_address(c.ip), c.port)})) << c.entry;
  }
  EXPECT_TRUE(parse_backend_resolve({}).empty());
  // The pins come back in entry order, not sorted: `b` stays ahead of `a`.
  std::vector<std::string> two{"b:10.0.0.2:1", "a:[::1]:2"};
  EXPECT_EQ(parse_backend_resolve(two),
            (std::vector<ResolvePin>{{"b", tcp::endpoint(make_address("10.0.0.2"), 1)},
                                     {"a", tcp::endpoint(make_address("::1"), 2)}}));
}

TEST(BackendResolve, Refusals) {
  struct Case {
    std::string entry, chain;
  };
  const Case cases[] = {
      {"h:2001:db8::1", "--backend-resolve `h:2001:db8::1` looks IPv6-shaped; use HOST:[v6] or HOST:[v6]:PORT"},
      {"h:10.1.2.3:80:90", "--backend-resolve `h:10.1.2.3:80:90` looks IPv6-shaped; use HOST:[v6] or HOST:[v6]:PORT"},
      {"h:[2001:db8::1", "--backend-resolve `h:[2001:db8::1` has unmatched [ for IPv6"},
      {"h", "--backend-resolve `h` must be HOST:IP[:PORT]"},
      {"", "--backend-resolve `` must be HOST:IP[:PORT]"},
      {"h:10.1.2.3:", "cannot parse integer from empty string"},
      {"h:[2001:db8::1]:", "cannot parse integer from empty string"},
      {"h:10.1.2.3:65536", "number too large to fit in target type"},
      {"h:10.1.2.3:99999x", "number too large to fit in target type"},
      {"h:10.1.2.3:-1", "invalid digit found in string"},
      {"h:10.1.2.3:+", "invalid digit found in string"},
      {"h:10.1.2.3:++1", "invalid digit found in string"},
      {"h:10.1.2.3: 80", "invalid digit found in string"},
      {"h:bad:x", "invalid digit found in string"},
      {"h:bad", "--backend-resolve `h:bad`: bad IP `bad` / invalid IP address syntax"},
      {"h:[]:80", "--backend-resolve `h:[]:80`: bad IP `` / invalid IP address syntax"},
      {"h:[fe80::1%eth0]", "--backend-resolve `h:[fe80::1%eth0]`: bad IP `fe80::1%eth0` / invalid IP address syntax"},
      {"h:010.1.2.3", "--backend-resolve `h:010.1.2.3`: bad IP `010.1.2.3` / invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries{c.entry};
    EXPECT_EQ(chain_of([&] { parse_backend_resolve(entries); }), c.chain) << c.entry;
  }
  // One bad entry fails the whole list.
  std::vector<std::string> mixed{"a:10.0.0.1", "b"};
  // The message names only the failing entry; `a` is not mentioned.
  EXPECT_EQ(chain_of([&] { parse_backend_resolve(mixed); }), "--backend-resolve `b` must be HOST:IP[:PORT]");
}

TEST(ServerPublicKey, Parsing) {
  // 64 hex characters split over two literals; `bytes` holds their decoded value.
  const std::string lower = "00112233445566778899aabbccddeeff0123456789abcdef" "fedcba9876543210";
  std::array<std::uint8_t, 32> bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                     0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                     0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::string upper = lower;
  // The cast to unsigned char keeps each `char` in the range `std::toupper` accepts.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_server_public_key(lower), bytes);
  EXPECT_EQ(parse_server_public_key(upper), bytes);
  // White space around the key is trimmed before the length is checked.
  EXPECT_EQ(parse_server_public_key("  " + lower + " \n"), bytes);
  // Unicode white space: no-break space, ideographic space, tab, carriage return.
  EXPECT_EQ(parse_server_public_key("\xC2\xA0\t" + lower + "\r\xE3\x80\x80"), bytes);

  struct Case {
    std::string text, message;
  };
  // The length is counted in bytes after trimming. So `0x` makes 66, and text that is only white
  // space counts 0. A space inside the key is not trimmed and fails as a bad digit. A two-byte
  // character splits a hex pair and fails the same way.
  const Case cases[] = {
      {lower.substr(1), "server_public_key must be 64 hex chars (32 bytes), got 63"},
      {lower + "0", "server_public_key must be 64 hex chars (32 bytes), got 65"},
      {"0x" + lower, "server_public_key must be 64 hex chars (32 bytes), got 66"},
      {"", "server_public_key must be 64 hex chars (32 bytes), got 0"},
      {" \n ", "server_public_key must be 64 hex chars (32 bytes), got 0"},
      {lower.substr(0, 63) + "g", "invalid digit found in string"},
      {"+f" + lower.substr(2), "invalid digit found in string"},
      {"-f" + lower.substr(2), "invalid digit found in string"},
      // 64 bytes that hold two-byte characters: pairs split them.
      {"\xC3\xA9" + lower.substr(2), "invalid digit found in string"},
      {"0\xC3\xA9" + lower.substr(3), "invalid digit found in string"},
      {lower.substr(0, 31) + " " + lower.substr(32), "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // Each expected message is the whole chain, so these failures have a single link.
    EXPECT_EQ(chain_of([&] { parse_server_public_key(c.text); }), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kelvo::client
