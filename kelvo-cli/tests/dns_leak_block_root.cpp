// `dns-leak-block` through the real binary, with real DNS-port traffic
// between network namespaces of the test's own (firewall_net.hpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall_net.hpp"

namespace kelvo::testing {
namespace {

// Log target that every log line of the command carries after its level; the expected lines below
// are built from it.
const std::string TARGET = "kelvo_cli::dns_leak_block_cmd::imp: ";

// Two probes, TCP and UDP, to the same address and port with the same expected outcome, so the
// block is checked on both transports.
std::vector<Traffic> dns_to(const std::string& ip, std::uint16_t port, bool reaches) {
  return {{Probe::Tcp, ip, port, reaches}, {Probe::Udp, ip, port, reaches}};
}

class DnsLeakBlock : public FirewallNet {};

TEST_F(DnsLeakBlock, BlocksPort53OnTheNamedAdaptersOnly) {
  // c0 resolves and kvnosuch0 does not; the unresolved alias is warned about and skipped, and the
  // command still exits 0.
  RunResult r = cli_ok({"dns-leak-block", "enable", "--underlay-adapters", "c0,kvnosuch0"});
  // adapters=2 counts the aliases as listed. Each resolved alias adds two filters, so installed=2
  // comes from c0 alone and skipped=1 is kvnosuch0. The last line is the plain summary.
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{
                " INFO " + TARGET + "dns-leak-block enable: opening WFP engine adapters=2",
                " WARN " + TARGET + "skip: alias did not resolve (The parameter is incorrect. (os error 87)) "
                                    "adapter=\"kvnosuch0\"",
                " INFO " + TARGET + "dns-leak-block: enabled installed=2 skipped=1", "INSTALLED=2 SKIPPED=1"}));
  // Only port 53 leaving through c0 is stopped, whatever its destination; the other interface,
  // another port, IPv6 and ping all pass.
  const auto blocked_on_c0 = joined({
      dns_to("192.168.77.1", 53, false),  // through c0
      dns_to("198.51.100.1", 53, false),  // through c0, any destination
      dns_to("192.168.88.1", 53, true),   // through u1, not named
      dns_to("192.168.77.1", 54, true),   // another port
      dns_to("fd00:77::1", 53, true),     // IPv6
      {{Probe::Ping, "192.168.77.1", 0, true}},
  });
  expect_traffic(blocked_on_c0);

  // Disable removes both of c0's filters, and afterwards the same port-53 traffic passes again.
  r = cli_ok({"dns-leak-block", "disable"});
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{" INFO " + TARGET + "dns-leak-block: disabled removed=2", "REMOVED=2"}));
  expect_traffic(joined({dns_to("192.168.77.1", 53, true), dns_to("198.51.100.1", 53, true)}));
  // No rule of the block is left behind.
  EXPECT_EQ(ruleset(), "");
  // A second disable finds nothing and still succeeds with REMOVED=0.
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "disable"})), "REMOVED=0");
}

// Flows opened before enable: the one to port 53 through c0 stops while the block is on and
// carries again after disable. The flows through u1 and to port 54 are never interrupted.
TEST_F(DnsLeakBlock, ConnectionsToPort53OpenBeforeEnableStopUntilDisabled) {
  const OpenFlows on_c0 = open_flows("192.168.77.1", 53), on_u1 = open_flows("192.168.88.1", 53),
                  other_port = open_flows("192.168.77.1", 54);
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "enable", "--underlay-adapters", "c0"})), "INSTALLED=2 SKIPPED=0");
  expect_carried({{&on_c0, false}, {&on_u1, true}, {&other_port, true}});
  expect_traffic(joined({dns_to("192.168.77.1", 53, false), dns_to("192.168.88.1", 53, true)}));

  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "disable"})), "REMOVED=2");
  expect_carried({{&on_c0, true}, {&on_u1, true}, {&other_port, true}});
  expect_traffic(dns_to("192.168.77.1", 53, true));
}

TEST_F(DnsLeakBlock, EnablingAgainReplacesTheFiltersAndAllSkippedIsNoError) {
  // Duplicates are not merged: c0,u1,c0 is three aliases at two filters each, so INSTALLED=6.
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "enable", "--underlay-adapters", "c0,u1,c0"})), "INSTALLED=6 SKIPPED=0");
  // Enabling again first removes all six earlier filters and then installs two for u1 only, so
  // c0's port 53 is open again and u1's is blocked.
  RunResult r = cli_ok({"dns-leak-block", "enable", "--underlay-adapters", "u1"});
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{" INFO " + TARGET + "dns-leak-block enable: opening WFP engine adapters=1",
                                      " INFO " + TARGET + "removed stale filters from prior run count=6",
                                      " INFO " + TARGET + "dns-leak-block: enabled installed=2 skipped=0",
                                      "INSTALLED=2 SKIPPED=0"}));
  expect_traffic(joined({dns_to("192.168.77.1", 53, true), dns_to("192.168.88.1", 53, false)}));

  // Aliases are used as given: " u1" and "u1 " name no interface.
  r = cli_ok({"dns-leak-block", "enable", "--underlay-adapters", " u1,u1 "});
  // Both aliases are skipped while the earlier u1 filters are still removed, so nothing stays
  // blocked and the rule set is empty; the status is still 0.
  EXPECT_EQ(summary(r), "INSTALLED=0 SKIPPED=2");
  expect_traffic(dns_to("192.168.88.1", 53, true));
  EXPECT_EQ(ruleset(), "");

  // Without --underlay-adapters the command fails before logging anything: status 1, empty stdout
  // and one error line.
  r = cli({"dns-leak-block", "enable"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: dns-leak-block enable: --underlay-adapters is empty\n");
}

TEST_F(DnsLeakBlock, WinsOverAKillSwitchPermitAndEachLeavesTheOthersFilters) {
  // A kill switch with one relay and no tunnel comes first; its four filters and the block's four
  // share the engine.
  cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7"});
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "enable", "--underlay-adapters", "c0,u1"})), "INSTALLED=4 SKIPPED=0");
  // The LAN is permitted by the kill switch, its DNS port blocked by the other.
  expect_traffic(joined({dns_to("192.168.77.1", 53, false), dns_to("192.168.88.1", 53, false),
                         dns_to("192.168.77.1", 54, true), dns_to("198.51.100.1", 54, false)}));
  // The kill switch's status counts only its own four filters, not the DNS-leak block's.
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (4 filter(s) installed)\n");

  EXPECT_EQ(summary(cli_ok({"killswitch", "disable"})), "killswitch disabled: removed 4 filter(s)");
  expect_traffic(joined({dns_to("192.168.77.1", 53, false), dns_to("198.51.100.1", 54, true)}));
  cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7"});
  // With the kill switch back, disabling the block removes only its own four, and the kill switch
  // keeps blocking the destination outside the LAN.
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "disable"})), "REMOVED=4");
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (4 filter(s) installed)\n");
  expect_traffic(joined({dns_to("192.168.77.1", 53, true), dns_to("198.51.100.1", 54, false)}));
}

}  // namespace
}  // namespace kelvo::testing
