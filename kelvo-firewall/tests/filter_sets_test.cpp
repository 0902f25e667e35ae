// The filter sets as the engine is given them: each filter's texts, layer,
// weight, conditions, action and error context, in order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "kelvo/common/text.hpp"
#include "kelvo/firewall/dns_leak_block.hpp"
#include "kelvo/firewall/killswitch.hpp"

namespace kelvo::firewall {
namespace {

using boost::asio::ip::make_address_v4;

// Labels for the condition fields the sets use; any other GUID shows as "another field".
std::string field_name(const wfp::Guid& field) {
  if (field == wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS) return "remote-address";
  if (field == wfp::FWPM_CONDITION_IP_REMOTE_PORT) return "remote-port";
  if (field == wfp::FWPM_CONDITION_IP_PROTOCOL) return "protocol";
  if (field == wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE) return "local-interface";
  return "another field";
}

std::string shown(const wfp::Condition& c) {
  // One overload per value type the condition's variant can hold, so each line also shows the
  // type.
  struct Value {
    std::string operator()(std::uint8_t n) const { return fmt::format("uint8 {}", n); }
    std::string operator()(std::uint16_t n) const { return fmt::format("uint16 {}", n); }
    std::string operator()(std::uint64_t n) const { return fmt::format("uint64 {}", n); }
    // Address and mask as 8 hex digits each, in the host-order form remote_address builds.
    std::string operator()(const wfp::V4AddrAndMask& a) const { return fmt::format("{:08x}/{:08x}", a.addr, a.mask); }
  };
  return fmt::format("{} {}", field_name(c.field), std::visit(Value{}, c.value));
}

// One line per filter: what an engine listing and a failing addition show.
std::vector<std::string> shown(const std::vector<FilterSpec>& filters) {
  std::vector<std::string> lines;
  for (const FilterSpec& f : filters) {
    const wfp::FilterFields& x = f.fields;
    std::vector<std::string> conditions;
    for (const wfp::Condition& c : x.conditions) conditions.push_back(shown(c));
    // Only the two connect layers are named; any other shows as "another layer".
    const std::string layer = x.layer == wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4   ? "v4"
                              : x.layer == wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6 ? "v6"
                                                                               : "another layer";
    // Fields joined by " | ": name, description, layer with weight and action, conditions in
    // order, then the error context; any action other than permit shows as block.
    lines.push_back(fmt::format("{} | {} | {} {} {} | [{}] | {}", utf8_from_utf16(x.name).value_or("?"),
                                utf8_from_utf16(x.description).value_or("?"), layer, x.weight,
                                x.action == wfp::FWP_ACTION_PERMIT ? "permit" : "block", fmt::join(conditions, ", "),
                                f.context));
  }
  return lines;
}

// An arbitrary interface value; fmt prints it in decimal, hence 1688849877041159 in the expected
// lines.
const wfp::Condition INTERFACE{wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE, std::uint64_t{0x0006000001000007}};

TEST(FilterSets, TheTunnelPermitsPermitTheInterfaceOnBothLayers) {
  // Both permits share one name pattern, weight 15 and the interface as their sole condition,
  // differing only in layer.
  EXPECT_EQ(shown(tunnel_permits("kelvo0", INTERFACE)),
            (std::vector<std::string>{
                "kelvoVPN Permit kelvo0 (ConnectV4) | Permit traffic via the kelvoVPN tunnel interface | v4 15 permit "
                "| [local-interface uint64 1688849877041159] | add permit-tun (ConnectV4)",
                "kelvoVPN Permit kelvo0 (ConnectV6) | Permit traffic via the kelvoVPN tunnel interface | v6 15 permit "
                "| [local-interface uint64 1688849877041159] | add permit-tun (ConnectV6)"}));
}

TEST(FilterSets, TheKillSwitchPermitsRelaysAndLanRowsThenBlocksTheRest) {
  const std::vector<boost::asio::ip::address_v4> relays = {make_address_v4("203.0.113.7"),
                                                          make_address_v4("198.51.100.200")};
  std::vector<LanCidr> rows(LAN_PERMIT_CIDRS.begin(), LAN_PERMIT_CIDRS.end());
  // Extra rows as written: host bits stay, a prefix of 0 masks every bit.
  rows.push_back({{100, 64, 9, 9}, 10});
  rows.push_back({{10, 8, 0, 1}, 0});
  // All nine rows land in the one LAN filter in the order given, after the relays and before the
  // two condition-free blocks.
  EXPECT_EQ(shown(killswitch_filters(relays, rows)),
            (std::vector<std::string>{
                "kelvoVPN Permit Relay 203.0.113.7 | Permit outbound to a kelvoVPN relay | v4 15 permit | "
                "[remote-address cb007107/ffffffff] | add permit-relay 203.0.113.7",
                "kelvoVPN Permit Relay 198.51.100.200 | Permit outbound to a kelvoVPN relay | v4 15 permit | "
                "[remote-address c63364c8/ffffffff] | add permit-relay 198.51.100.200",
                "kelvoVPN Permit LAN | Permit outbound to LAN / loopback / multicast | v4 15 permit | [remote-address "
                "7f000000/ff000000, remote-address 0a000000/ff000000, remote-address ac100000/fff00000, "
                "remote-address c0a80000/ffff0000, remote-address a9fe0000/ffff0000, remote-address "
                "e0000000/f0000000, remote-address ffffffff/ffffffff, remote-address 64400909/ffc00000, "
                "remote-address 0a080001/00000000] | add permit-lan-v4",
                "kelvoVPN Block All Outbound v4 | Catch-all: block any outbound IPv4 not matched by a permit filter "
                "| v4 1 block | [] | add block-all-v4",
                "kelvoVPN Block All Outbound v6 | Block any outbound IPv6 | v6 1 block | [] | add block-all-v6"}));
}

TEST(FilterSets, TheDnsLeakBlockBlocksUdpThenTcpToPort53OnTheInterface) {
  // An alias with a space passes into the name and context as given; conditions come as interface,
  // protocol, then remote port.
  EXPECT_EQ(shown(dns_block_filters("Wi-Fi 2", INTERFACE)),
            (std::vector<std::string>{
                "kelvoVPN DNS-block Wi-Fi 2 UDP | Block outbound port 53 on underlay adapter (DNS leak prevention) | "
                "v4 12 block | [local-interface uint64 1688849877041159, protocol uint8 17, remote-port uint16 53] | "
                "add dns-block Wi-Fi 2 UDP",
                "kelvoVPN DNS-block Wi-Fi 2 TCP | Block outbound port 53 on underlay adapter (DNS leak prevention) | "
                "v4 12 block | [local-interface uint64 1688849877041159, protocol uint8 6, remote-port uint16 53] | "
                "add dns-block Wi-Fi 2 TCP"}));
}

TEST(FilterSets, OwnersAreKnownByTheirKeysAndNames) {
  // Each owner's expected names and keys, checked against its Identities.
  struct Case {
    const wfp::Identities& ids;
    std::string provider, provider_description, sublayer, sublayer_description;
    wfp::Guid provider_key, sublayer_key;
  };
  // "qazeltux" then the tag, the first eight bytes read little-endian.
  const Case cases[] = {
      {KILLSWITCH_IDENTITIES,
       "kelvovpn",
       "kelvoVPN kill-switch provider",
       "kelvovpn sublayer",
       "kelvoVPN kill-switch sublayer",
       {0x657a6171, 0x746c, 0x7875, {'K', 'S', '-', 'v', '1', '-', '0', '0'}},
       {0x657a6171, 0x746c, 0x7875, {'S', 'L', '-', 'v', '1', '-', '0', '0'}}},
      {DNS_LEAK_IDENTITIES,
       "kelvovpn-dns-leak-block",
       "kelvoVPN DNS leak prevention (always-on)",
       "kelvovpn dns-leak-block sublayer",
       "kelvoVPN DNS leak prevention sublayer",
       {0x657a6171, 0x746c, 0x7875, {'D', 'N', '-', 'v', '1', '-', '0', '0'}},
       {0x657a6171, 0x746c, 0x7875, {'D', 'L', '-', 'v', '1', '-', '0', '0'}}},
  };
  // Expected data1 0x657a6171 is 'q' 0x71, 'a' 0x61, 'z' 0x7a, 'e' 0x65 with the first byte
  // lowest; data2 0x746c is "lt" and data3 0x7875 is "ux".
  for (const Case& c : cases) {
    // Names the provider in any failure inside this iteration.
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(utf8_from_utf16(c.ids.provider_name), c.provider);
    EXPECT_EQ(utf8_from_utf16(c.ids.provider_description), c.provider_description);
    EXPECT_EQ(utf8_from_utf16(c.ids.sublayer_name), c.sublayer);
    EXPECT_EQ(utf8_from_utf16(c.ids.sublayer_description), c.sublayer_description);
    // Compared with == inside EXPECT_TRUE, so a mismatch reports no GUID values.
    EXPECT_TRUE(c.ids.provider_key == c.provider_key);
    EXPECT_TRUE(c.ids.sublayer_key == c.sublayer_key);
  }
}

}  // namespace
}  // namespace kelvo::firewall
