// The kill switch's argument readers: relay addresses and extra LAN rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo/cli/killswitch_cmd.hpp"
#include "kelvo/common/error.hpp"

namespace kelvo::cli::killswitch_cmd {
namespace {

// Runs f and returns the chain of any Error it throws, or an empty vector when it returns
// normally; other exceptions pass through.
std::vector<std::string> chain_of(auto f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}

TEST(KillswitchArgs, RelayAddresses) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> parsed;  // empty: refused with `error`
    std::vector<std::string> error;
  };
  const std::string syntax = "invalid IPv4 address syntax";
  const Case cases[] = {
      {{"10.0.0.1", " 203.0.113.7\t", "\xC2\xA0" "1.1.1.1\xE3\x80\x80", "10.0.0.1"},
       {"10.0.0.1", "203.0.113.7", "1.1.1.1", "10.0.0.1"},
       {}},
      {{"10.0.0.1", "1.2.3"}, {}, {"invalid relay IP `1.2.3`", syntax}},
      {{" 1.2.3.4.5 "}, {}, {"invalid relay IP ` 1.2.3.4.5 `", syntax}},
      {{"01.2.3.4"}, {}, {"invalid relay IP `01.2.3.4`", syntax}},
      {{"::1"}, {}, {"invalid relay IP `::1`", syntax}},
      {{"relay.example"}, {}, {"invalid relay IP `relay.example`", syntax}},
      {{""}, {}, {"invalid relay IP ``", syntax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.back());
    std::vector<std::string> got;
    auto error = chain_of([&] {
      for (const auto& a : parse_relay_ips(c.texts)) got.push_back(a.to_string());
    });
    EXPECT_EQ(got, c.parsed);
    EXPECT_EQ(error, c.error);
  }
}

TEST(KillswitchArgs, ExtraLanRows) {
  struct Case {
    std::string text;
    std::optional<LanCidr> parsed;
    std::vector<std::string> error;
  };
  // Surrounding spaces, a plus sign and leading zeros in the prefix are accepted, and host bits
  // are kept rather than masked. 255 parses and then fails the <= 32 check, while 256 and 300x
  // already fail as too large for the prefix's type, so that type holds at most 255. Only the
  // missing-prefix message quotes the text trimmed.
  const Case cases[] = {
      {"100.64.0.0/10", LanCidr{{100, 64, 0, 0}, 10}, {}},
      {" 10.8.0.0/+24 ", LanCidr{{10, 8, 0, 0}, 24}, {}},
      {"10.8.0.0/0", LanCidr{{10, 8, 0, 0}, 0}, {}},
      {"10.8.0.9/32", LanCidr{{10, 8, 0, 9}, 32}, {}},  // host bits stay
      {"10.8.0.0/032", LanCidr{{10, 8, 0, 0}, 32}, {}},
      {" 10.8.0.0 ", std::nullopt, {"--extra-lan-cidr `10.8.0.0` missing `/prefix`"}},
      {"10.8.0.0/33", std::nullopt, {"--extra-lan-cidr `10.8.0.0/33` prefix must be <= 32"}},
      {"10.8.0.0/255", std::nullopt, {"--extra-lan-cidr `10.8.0.0/255` prefix must be <= 32"}},
      {"10.8.0.0/256", std::nullopt,
       {"--extra-lan-cidr `10.8.0.0/256` bad prefix", "number too large to fit in target type"}},
      {"10.8.0.0/300x", std::nullopt,
       {"--extra-lan-cidr `10.8.0.0/300x` bad prefix", "number too large to fit in target type"}},
      {"10.8.0.0/abc", std::nullopt, {"--extra-lan-cidr `10.8.0.0/abc` bad prefix", "invalid digit found in string"}},
      {"10.8.0.0/24/1", std::nullopt, {"--extra-lan-cidr `10.8.0.0/24/1` bad prefix", "invalid digit found in string"}},
      {"10.8.0.0/-1", std::nullopt, {"--extra-lan-cidr `10.8.0.0/-1` bad prefix", "invalid digit found in string"}},
      {"10.8.0.0/+", std::nullopt, {"--extra-lan-cidr `10.8.0.0/+` bad prefix", "invalid digit found in string"}},
      {"10.8.0.0/", std::nullopt,
       {"--extra-lan-cidr `10.8.0.0/` bad prefix", "cannot parse integer from empty string"}},
      {"10.8.0.0 /24", std::nullopt, {"--extra-lan-cidr `10.8.0.0 /24` bad IPv4", "invalid IPv4 address syntax"}},
      {"/24", std::nullopt, {"--extra-lan-cidr `/24` bad IPv4", "invalid IPv4 address syntax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<LanCidr> got;
    auto error = chain_of([&] { got = parse_extra_lan_cidr(c.text); });
    // An exception leaves got unset, so a case expects either a parsed row or an error chain,
    // never both.
    EXPECT_EQ(got, c.parsed);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace kelvo::cli::killswitch_cmd
