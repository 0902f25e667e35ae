// The filter sets on the real engine, with real traffic between network
// namespaces of the test's own (kelvo/test_support/firewall_net.hpp): what
// each set lets through, of connections opened before it as of new ones,
// what it logs, and what a failing step leaves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/firewall/dns_leak_block.hpp"
#include "kelvo/firewall/killswitch.hpp"
#include "kelvo/test_support/firewall_net.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::firewall {
namespace {

using boost::asio::ip::make_address_v4;
using test_support::all_probes;
using test_support::joined;
using test_support::logged;
using test_support::OpenFlows;
using test_support::Probe;
using test_support::Traffic;

// Every expected log line carries this target, as in "INFO kelvo_firewall::tests: ...".
constexpr std::string_view TARGET = "kelvo_firewall::tests";

// The names of the engine's filters, in its order, with their owners'.
std::vector<std::string> installed() {
  // Never committed, since the listing only reads.
  const wfp::EngineSession session;
  wfp::EnumHandle handle = nullptr;
  // An enumeration with no template lists every filter on the engine, whoever owns it.
  EXPECT_EQ(wfp::FwpmFilterCreateEnumHandle0(session.handle(), nullptr, &handle), 0u);
  std::vector<std::string> names;
  for (;;) {
    wfp::Filter** page = nullptr;
    std::uint32_t count = 0;
    // Pages of up to 64 filters; an error or an empty page ends the listing.
    if (wfp::FwpmFilterEnum0(session.handle(), handle, 64, &page, &count) != 0 || count == 0) break;
    for (std::uint32_t i = 0; i < count; ++i) {
      const wfp::Filter& f = *page[i];
      // Owners told apart by provider key: none, one of the two sets here, or another.
      const std::string owner = !f.provider_key                             ? "none"
                                : *f.provider_key == KILLSWITCH_PROVIDER_KEY ? "killswitch"
                                : *f.provider_key == DNS_LEAK_PROVIDER_KEY   ? "dns-leak-block"
                                                                             : "another";
      // A name that does not convert shows as "?".
      names.push_back(fmt::format("{}: {}", owner, utf8_from_utf16(f.display_data.name).value_or("?")));
    }
    // Each page is freed before the next is requested, and the handle is destroyed after the last.
    wfp::FwpmFreeMemory0(reinterpret_cast<void**>(&page));
  }
  wfp::FwpmFilterDestroyEnumHandle0(session.handle(), handle);
  return names;
}

// Settings with the built-in LAN rows and the given relays parsed from text; a nullopt tun leaves
// out the tunnel permits.
KillswitchSettings settings(std::vector<std::string> relays, std::optional<std::string> tun) {
  KillswitchSettings s{{}, std::move(tun), {LAN_PERMIT_CIDRS.begin(), LAN_PERMIT_CIDRS.end()}};
  for (const std::string& r : relays) s.relays.push_back(make_address_v4(r));
  return s;
}

// The engine's message for an alias that names no interface, embedded in the expected warnings.
const std::string NO_SUCH_ALIAS = "The parameter is incorrect. (os error 87)";

// A TCP and a UDP probe to one address and port, expected to reach alike.
std::vector<Traffic> dns_to(const std::string& ip, std::uint16_t port, bool reaches) {
  return {{Probe::Tcp, ip, port, reaches}, {Probe::Udp, ip, port, reaches}};
}

class FilterSetsOnTheEngine : public test_support::FirewallNamespaces {};

TEST_F(FilterSetsOnTheEngine, TheKillSwitchJudgesOpenAndNewConnectionsAlikeUntilDisabled) {
  // Opened before enabling, so expect_carried checks what the filters do to connections already
  // open, not only to new ones.
  const OpenFlows elsewhere = open_flows("198.51.100.1", 7000), elsewhere_v6 = open_flows("fd00:77::1", 7000),
                  relay = open_flows("203.0.113.7", 7000), lan = open_flows("192.168.77.1", 7000),
                  tunnel = open_flows("198.18.0.1", 7000), tunnel_v6 = open_flows("fd00:18::1", 7000);

  // With a resolving tunnel alias and no stale filters, the tunnel permits' line is the only one
  // logged.
  EXPECT_EQ(logged([] { enable_killswitch(settings({"203.0.113.7"}, "t0"), TARGET); }),
            (std::vector<std::string>{"INFO kelvo_firewall::tests: killswitch: permit-tun filters installed tun=\"t0\""}));
  // Two tunnel permits, one relay, the LAN permit and two blocks make 6.
  EXPECT_EQ(killswitch_filter_count(), 6u);
  expect_carried({{&elsewhere, false},
                  {&elsewhere_v6, false},
                  {&relay, true},
                  {&lan, true},
                  {&tunnel, true},
                  {&tunnel_v6, true}});
  // With the switch on, only the addresses outside every permit, IPv4 and IPv6, are cut off;
  // relay, LAN, loopback and tunnel addresses reach either way.
  const auto everywhere = [](bool on) {
    return joined({all_probes("198.51.100.1", !on), all_probes("fd00:77::1", !on), all_probes("203.0.113.7", true),
                   all_probes("192.168.77.1", true), all_probes("127.0.0.1", true), all_probes("198.18.0.1", true),
                   all_probes("fd00:18::1", true)});
  };
  expect_traffic(everywhere(true));

  std::size_t removed = 0;
  // Removal logs nothing when every filter deletes, and returns the 6 found.
  EXPECT_EQ(logged([&] { removed = disable_killswitch(TARGET); }), std::vector<std::string>{});
  EXPECT_EQ(removed, 6u);
  EXPECT_EQ(killswitch_filter_count(), 0u);
  // Nothing is left on the engine, of either set or any other owner.
  EXPECT_EQ(installed(), std::vector<std::string>{});
  // Once disabled, the flows blocked before carry again.
  expect_carried({{&elsewhere, true},
                  {&elsewhere_v6, true},
                  {&relay, true},
                  {&lan, true},
                  {&tunnel, true},
                  {&tunnel_v6, true}});
  expect_traffic(everywhere(false));
}

TEST_F(FilterSetsOnTheEngine, TheKillSwitchIsInstalledInOrderAndEnablingAgainReplacesIt) {
  KillswitchSettings first = settings({"203.0.113.7", "198.51.100.1"}, "t0");
  first.permit_list.push_back({{100, 64, 0, 0}, 10});
  enable_killswitch(first, TARGET);
  EXPECT_EQ(installed(), (std::vector<std::string>{
                             "killswitch: kelvoVPN Permit t0 (ConnectV4)", "killswitch: kelvoVPN Permit t0 (ConnectV6)",
                             "killswitch: kelvoVPN Permit Relay 203.0.113.7",
                             "killswitch: kelvoVPN Permit Relay 198.51.100.1", "killswitch: kelvoVPN Permit LAN",
                             "killswitch: kelvoVPN Block All Outbound v4", "killswitch: kelvoVPN Block All Outbound v6"}));
  expect_traffic(joined({all_probes("198.51.100.1", true), all_probes("100.64.0.1", true),
                         all_probes("198.18.0.1", true), all_probes("fd00:77::1", false)}));

  // A tunnel alias that names no interface: the rest is installed without it.
  EXPECT_EQ(logged([] { enable_killswitch(settings({"203.0.113.7"}, "kvnosuch0"), TARGET); }),
            (std::vector<std::string>{
                "INFO kelvo_firewall::tests: removed stale filters from prior run count=7",
                "WARN kelvo_firewall::tests: killswitch: tun interface alias did not resolve (" + NO_SUCH_ALIAS +
                    "); skipping permit-tun (in-tunnel traffic will be blocked until killswitch is re-enabled with "
                    "the tunnel up) tun=\"kvnosuch0\""}));
  // All 7 were deleted as stale, and without tunnel permits only 4 went in.
  EXPECT_EQ(installed(), (std::vector<std::string>{"killswitch: kelvoVPN Permit Relay 203.0.113.7",
                                                   "killswitch: kelvoVPN Permit LAN",
                                                   "killswitch: kelvoVPN Block All Outbound v4",
                                                   "killswitch: kelvoVPN Block All Outbound v6"}));
  expect_traffic(joined({all_probes("198.51.100.1", false), all_probes("100.64.0.1", false),
                         all_probes("198.18.0.1", false), all_probes("203.0.113.7", true)}));
}

TEST_F(FilterSetsOnTheEngine, AFailingStepOfTheKillSwitchChangesNothing) {
  enable_killswitch(settings({"203.0.113.7"}, "t0"), TARGET);
  // The 6-filter set is the state a failed run must leave.
  const std::vector<std::string> before = installed();
  // The fixture's ruleset, compared again after the failure.
  const std::string rules = ruleset();
  // The engine holds at most 4096 filters: the relay after them is refused.
  std::vector<std::string> relays;
  for (int i = 0; i < 4097; ++i) relays.push_back(fmt::format("198.51.{}.{}", i / 250, i % 250 + 1));
  std::optional<Error> failed;
  const auto lines = logged([&] {
    try {
      // No tunnel alias, so the filters added are relay permits until one is refused: relays 0 to
      // 4095 fill the 4096 places, and index 4096 gives 4096/250 = 16 and 4096%250+1 = 97.
      enable_killswitch(settings(relays, std::nullopt), TARGET);
    } catch (const Error& e) {
      failed = e;
    }
  });
  ASSERT_TRUE(failed);
  // The error chain: the failing filter's context, then the engine's message.
  EXPECT_EQ(failed->chain(), (std::vector<std::string>{
                                 "add permit-relay 198.51.16.97",
                                 "Not enough quota is available to process this command. (os error 1816)"}));
  // The stale-removal line is still logged, though its deletion belonged to the transaction that
  // never committed.
  EXPECT_EQ(lines, std::vector<std::string>{"INFO kelvo_firewall::tests: removed stale filters from prior run count=6"});
  // The listing and ruleset match the snapshot, and traffic is still judged by the earlier set.
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(ruleset(), rules);
  expect_traffic(joined({all_probes("198.51.100.1", false), all_probes("203.0.113.7", true)}));
}

TEST_F(FilterSetsOnTheEngine, TheDnsLeakBlockStopsPort53OnTheNamedUnderlaysUntilDisabled) {
  // Port-53 flows through c0, u1 and the tunnel, and a port-54 flow through c0, all open before
  // the block.
  const OpenFlows on_c0 = open_flows("192.168.77.1", 53), on_u1 = open_flows("192.168.88.1", 53),
                  on_tunnel = open_flows("198.18.0.1", 53), other_port = open_flows("192.168.77.1", 54);

  // Aliases as given: one that names no interface is skipped, a repeated one
  // gets its filters twice.
  const std::vector<std::string> aliases = {"c0", "kvnosuch0", "u1", "c0"};
  DnsLeakBlockCounts counts;
  EXPECT_EQ(logged([&] { counts = enable_dns_leak_block(aliases, TARGET); }),
            (std::vector<std::string>{"WARN kelvo_firewall::tests: skip: alias did not resolve (" + NO_SUCH_ALIAS +
                                      ") adapter=\"kvnosuch0\""}));
  // Three aliases resolve (c0 twice, u1 once) at two filters each; kvnosuch0 is the one skipped.
  EXPECT_EQ(counts.installed, 6u);
  EXPECT_EQ(counts.skipped, 1u);
  // Listed in the order of the aliases, with c0's pair repeated at the end.
  EXPECT_EQ(installed(), (std::vector<std::string>{
                             "dns-leak-block: kelvoVPN DNS-block c0 UDP", "dns-leak-block: kelvoVPN DNS-block c0 TCP",
                             "dns-leak-block: kelvoVPN DNS-block u1 UDP", "dns-leak-block: kelvoVPN DNS-block u1 TCP",
                             "dns-leak-block: kelvoVPN DNS-block c0 UDP", "dns-leak-block: kelvoVPN DNS-block c0 TCP"}));
  // Open port-53 flows on the underlays are cut; the tunnel's and port 54's keep going.
  expect_carried({{&on_c0, false}, {&on_u1, false}, {&on_tunnel, true}, {&other_port, true}});
  expect_traffic(joined({dns_to("192.168.77.1", 53, false), dns_to("198.51.100.1", 53, false),
                         dns_to("192.168.88.1", 53, false), dns_to("198.18.0.1", 53, true),
                         dns_to("192.168.77.1", 54, true), dns_to("fd00:77::1", 53, true)}));

  // All 6 are found and deleted, and port 53 reaches again.
  EXPECT_EQ(disable_dns_leak_block(TARGET), 6u);
  EXPECT_EQ(installed(), std::vector<std::string>{});
  expect_carried({{&on_c0, true}, {&on_u1, true}, {&on_tunnel, true}, {&other_port, true}});
  expect_traffic(joined({dns_to("192.168.77.1", 53, true), dns_to("192.168.88.1", 53, true)}));
}

TEST_F(FilterSetsOnTheEngine, EachSetCountsAndRemovesOnlyItsOwnFilters) {
  // No tunnel alias: relay, LAN and two blocks, 4 filters.
  enable_killswitch(settings({"203.0.113.7"}, std::nullopt), TARGET);
  const std::vector<std::string> underlay = {"u1"};
  EXPECT_EQ(enable_dns_leak_block(underlay, TARGET).installed, 2u);
  // Enabling one set again replaces only its own.
  EXPECT_EQ(logged([&] { enable_dns_leak_block(underlay, TARGET); }),
            std::vector<std::string>{"INFO kelvo_firewall::tests: removed stale filters from prior run count=2"});
  // Only the DNS set's 2 were counted stale; the kill switch keeps its 4.
  EXPECT_EQ(killswitch_filter_count(), 4u);

  EXPECT_EQ(disable_dns_leak_block(TARGET), 2u);
  EXPECT_EQ(killswitch_filter_count(), 4u);
  EXPECT_EQ(enable_dns_leak_block(underlay, TARGET).installed, 2u);
  // Disabling the kill switch leaves the DNS set's two in place.
  EXPECT_EQ(disable_killswitch(TARGET), 4u);
  EXPECT_EQ(installed(), (std::vector<std::string>{"dns-leak-block: kelvoVPN DNS-block u1 UDP",
                                                   "dns-leak-block: kelvoVPN DNS-block u1 TCP"}));
  // With none left, 0 are found.
  EXPECT_EQ(disable_killswitch(TARGET), 0u);
}

}  // namespace
}  // namespace kelvo::firewall
