// `killswitch` through the real binary, with real traffic between network
// namespaces of the test's own (firewall_net.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "firewall_net.hpp"
#include "kelvo/firewall/filter_set.hpp"
#include "kelvo/wfp/engine_store.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::testing {
namespace {

// Start of the info lines the kill switch command logs, level included; the warnings are spelled
// out in full.
const std::string TARGET = " INFO kelvo_cli::killswitch_cmd::imp: ";
// Stays root but drops net_admin from the bounding set and the inherited capabilities, so the
// engine refuses the command without a change of user.
const std::vector<std::string> NO_NET_ADMIN = {"setpriv", "--inh-caps=-all", "--bounding-set=-net_admin", "--"};
// A user other than root: leaving uid 0 for good clears every capability.
const std::vector<std::string> AS_NOBODY = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
// What every command prints once opening the engine is refused: the call's name, then the system
// error as its cause.
const std::string ACCESS_DENIED = "Error: FwpmEngineOpen0\n\nCaused by:\n    Access is denied. (os error 5)\n";

// Every destination of the fixture, and whether the kill switch of
// `enable_full` lets it through.
std::vector<Traffic> under_kill_switch(bool on) {
  return joined({all_probes("198.51.100.1", !on),  // not permitted
                 all_probes("203.0.113.7", true),  // the relay
                 all_probes("192.168.77.1", true), // a LAN row
                 all_probes("100.64.0.1", true),   // the extra CIDR
                 all_probes("127.0.0.1", true),    // loopback
                 all_probes("198.18.0.1", true),   // through the tunnel interface
                 all_probes("fd00:18::1", true),   // IPv6 through the tunnel interface
                 all_probes("fd00:77::1", !on)});  // IPv6 elsewhere
}

const std::vector<std::string> ENABLE_FULL = {"killswitch", "enable", "--relay-ips", "203.0.113.7", "--tun-interface",
                                              "t0", "--extra-lan-cidr", "100.64.0.0/10"};

class Killswitch : public FirewallNet {};

TEST_F(Killswitch, BlocksAllButRelaysLanAndTunnelUntilDisabled) {
  // Before anything is enabled every destination is reachable, so any block seen later comes from
  // the kill switch.
  expect_traffic(under_kill_switch(false));

  RunResult r = cli_ok(ENABLE_FULL);
  // The logged lines in order, then the summary; t0 resolves, so there is no warning.
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{
                TARGET + "killswitch enable: opening WFP engine relays=1 tun=Some(\"t0\") extra_cidrs=1",
                TARGET + "killswitch: permit-tun filters installed tun=\"t0\"",
                TARGET + "killswitch: enabled (filters survive kelvo-cli exit; cleared on reboot) relays=1",
                "killswitch enabled: 1 relay permit(s), 8 LAN cidr(s), tun=t0, AleAuthConnectV4+V6 block-all "
                "installed (covers ICMP)"}));
  expect_traffic(under_kill_switch(true));
  // A later invocation sees this one's filters: two tunnel, one relay, LAN and two blocks.
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (6 filter(s) installed)\n");

  // Disable removes all six filters, and the probes, the rule set and the status all return to the
  // disabled state.
  r = cli_ok({"killswitch", "disable"});
  EXPECT_EQ(shown_lines(r.out), (std::vector<std::string>{TARGET + "killswitch: disabled removed=6",
                                                          "killswitch disabled: removed 6 filter(s)"}));
  expect_traffic(under_kill_switch(false));
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: OFF (no filters owned by kelvovpn provider)\n");
  // Disabling with nothing installed is not an error and removes 0.
  EXPECT_EQ(shown_lines(cli_ok({"killswitch", "disable"}).out),
            (std::vector<std::string>{TARGET + "killswitch: disabled removed=0", "killswitch disabled: removed 0 filter(s)"}));
}

TEST_F(Killswitch, ConnectionsOpenBeforeEnableAreJudgedLikeNewOnes) {
  // Flows opened before enable, one for each kind of destination.
  const OpenFlows elsewhere = open_flows("198.51.100.1", 7000), elsewhere_v6 = open_flows("fd00:77::1", 7000),
                  relay = open_flows("203.0.113.7", 7000), lan = open_flows("192.168.77.1", 7000),
                  tunnel = open_flows("198.18.0.1", 7000), tunnel_v6 = open_flows("fd00:18::1", 7000);
  cli_ok(ENABLE_FULL);
  // Already open flows are cut exactly where new ones would be refused, at the unpermitted IPv4
  // and IPv6 destinations; relay, LAN and tunnel flows carry on.
  expect_carried({{&elsewhere, false},
                  {&elsewhere_v6, false},
                  {&relay, true},
                  {&lan, true},
                  {&tunnel, true},
                  {&tunnel_v6, true}});
  expect_traffic(joined({all_probes("203.0.113.7", true), all_probes("198.18.0.1", true),
                         all_probes("198.51.100.1", false)}));

  cli_ok({"killswitch", "disable"});
  // After disable the cut flows carry again, so they were held back rather than torn down.
  expect_carried({{&elsewhere, true},
                  {&elsewhere_v6, true},
                  {&relay, true},
                  {&lan, true},
                  {&tunnel, true},
                  {&tunnel_v6, true}});
  expect_traffic(all_probes("198.51.100.1", true));
}

TEST_F(Killswitch, EnablingAgainReplacesTheEarlierFilters) {
  // The relay list is split on commas and each entry trimmed. Two extra rows make nine LAN rows,
  // and without --tun-interface the tunnel addresses are blocked.
  RunResult r = cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7, 198.51.100.1 ", "--extra-lan-cidr",
                        "100.64.0.0/10", "--extra-lan-cidr", " 10.8.0.0/+24"});
  EXPECT_EQ(summary(r),
            "killswitch enabled: 2 relay permit(s), 9 LAN cidr(s), tun=(none), AleAuthConnectV4+V6 block-all "
            "installed (covers ICMP)");
  expect_traffic(joined({all_probes("198.51.100.1", true), all_probes("fd00:77::1", false),
                         all_probes("198.18.0.1", false)}));

  r = cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7"});
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{
                TARGET + "killswitch enable: opening WFP engine relays=1 tun=None extra_cidrs=0",
                TARGET + "removed stale filters from prior run count=5",
                TARGET + "killswitch: enabled (filters survive kelvo-cli exit; cleared on reboot) relays=1",
                "killswitch enabled: 1 relay permit(s), 7 LAN cidr(s), tun=(none), AleAuthConnectV4+V6 block-all "
                "installed (covers ICMP)"}));
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (4 filter(s) installed)\n");
  expect_traffic(joined({all_probes("198.51.100.1", false), all_probes("203.0.113.7", true),
                         all_probes("100.64.0.1", false)}));
}

TEST_F(Killswitch, PrefixZeroPermitsEveryIpv4Destination) {
  // A /0 row covers all of IPv4, so even unpermitted IPv4 destinations pass, while IPv6 outside
  // the tunnel stays blocked.
  cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7", "--extra-lan-cidr", "10.8.0.0/0"});
  expect_traffic(joined({all_probes("198.51.100.1", true), all_probes("198.18.0.1", true),
                         all_probes("fd00:77::1", false)}));
}

TEST_F(Killswitch, AnAliasThatDoesNotResolveIsSkippedWithAWarning) {
  // The tunnel alias that does not resolve is warned about and skipped instead of failing the
  // command, and the summary still names it.
  RunResult r = cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7", "--tun-interface", "kvnosuch0"});
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{
                TARGET + "killswitch enable: opening WFP engine relays=1 tun=Some(\"kvnosuch0\") extra_cidrs=0",
                " WARN kelvo_cli::killswitch_cmd::imp: killswitch: tun interface alias did not resolve (The "
                "parameter is incorrect. (os error 87)); skipping permit-tun (in-tunnel traffic will be blocked "
                "until killswitch is re-enabled with the tunnel up) tun=\"kvnosuch0\"",
                TARGET + "killswitch: enabled (filters survive kelvo-cli exit; cleared on reboot) relays=1",
                "killswitch enabled: 1 relay permit(s), 7 LAN cidr(s), tun=kvnosuch0, AleAuthConnectV4+V6 "
                "block-all installed (covers ICMP)"}));
  // Without the two tunnel filters four remain, and tunnel traffic is blocked in both families.
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (4 filter(s) installed)\n");
  expect_traffic(joined({all_probes("198.18.0.1", false), all_probes("fd00:18::1", false)}));
}

TEST_F(Killswitch, StatusCountsPastOneEnumerationPage) {
  // The DNS-leak block's two filters share the engine and its pages.
  cli_ok({"dns-leak-block", "enable", "--underlay-adapters", "u1"});
  // Each enable replaces the previous relays, so status should read relays + 3 (the relay permits,
  // the LAN and two blocks), with the block's two filters left out of the count.
  for (int relays : {44, 45, 46, 47, 48, 97}) {
    SCOPED_TRACE(relays);
    std::vector<std::string> ips;
    for (int i = 0; i < relays; ++i) ips.push_back(fmt::format("203.0.113.{}", i + 1));
    cli_ok({"killswitch", "enable", "--relay-ips", fmt::format("{}", fmt::join(ips, ","))});
    EXPECT_EQ(cli_ok({"killswitch", "status"}).out, fmt::format("killswitch: ON ({} filter(s) installed)\n", relays + 3));
  }
  // Only the last enable's filters remain, 97 + 3 = 100; the block's two filters go with its own
  // disable.
  EXPECT_EQ(summary(cli_ok({"killswitch", "disable"})), "killswitch disabled: removed 100 filter(s)");
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "disable"})), "REMOVED=2");
}

TEST_F(Killswitch, BadArgumentsFailBeforeTheEngineWithOrWithoutRights) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case fails in argument parsing. The second relay entry is quoted with the spaces it kept
  // after the comma split, while the missing-prefix message quotes the CIDR trimmed.
  const Case cases[] = {
      {{}, "Error: killswitch enable: --relay-ips is empty (would lock user out)\n"},
      {{"--relay-ips", "1.2.3"}, "Error: invalid relay IP `1.2.3`\n\nCaused by:\n    invalid IPv4 address syntax\n"},
      {{"--relay-ips", "10.0.0.1, 1.2.3 "},
       "Error: invalid relay IP ` 1.2.3 `\n\nCaused by:\n    invalid IPv4 address syntax\n"},
      {{"--relay-ips", "10.0.0.1", "--extra-lan-cidr", " 10.8.0.0 "},
       "Error: --extra-lan-cidr `10.8.0.0` missing `/prefix`\n"},
      {{"--relay-ips", "10.0.0.1", "--extra-lan-cidr", "10.8.0.0/33"},
       "Error: --extra-lan-cidr `10.8.0.0/33` prefix must be <= 32\n"},
      {{"--relay-ips", "10.0.0.1", "--extra-lan-cidr", "10.8.0.0/300"},
       "Error: --extra-lan-cidr `10.8.0.0/300` bad prefix\n\nCaused by:\n    number too large to fit in target type\n"},
      {{"--relay-ips", "10.0.0.1", "--extra-lan-cidr", "10.8.0.0/abc"},
       "Error: --extra-lan-cidr `10.8.0.0/abc` bad prefix\n\nCaused by:\n    invalid digit found in string\n"},
      {{"--relay-ips", "10.0.0.1", "--extra-lan-cidr", "10.8.0/8"},
       "Error: --extra-lan-cidr `10.8.0/8` bad IPv4\n\nCaused by:\n    invalid IPv4 address syntax\n"},
  };
  // Each case runs as root, without net_admin and as nobody. The identical errors and empty stdout
  // show that parsing comes before the engine is opened, since without rights the engine would
  // refuse with ACCESS_DENIED.
  for (const auto& prefix : {std::vector<std::string>{}, NO_NET_ADMIN, AS_NOBODY}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} / {}", fmt::join(prefix, " "), fmt::join(c.args, " ")));
      std::vector<std::string> args = {"killswitch", "enable"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = cli(args, prefix);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  // No case left a rule or a filter behind.
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: OFF (no filters owned by kelvovpn provider)\n");
}

TEST_F(Killswitch, WithoutRootRightsIsRefusedAndChangesNothing) {
  cli_ok(ENABLE_FULL);
  // The rule set root installed, compared again once the unprivileged attempts are over.
  const std::string rules = ruleset();
  for (const auto& prefix : {NO_NET_ADMIN, AS_NOBODY}) {
    for (const auto& command : {std::vector<std::string>{"killswitch", "status"},
                                std::vector<std::string>{"killswitch", "disable"}, ENABLE_FULL}) {
      SCOPED_TRACE(fmt::format("{} {}", fmt::join(prefix, " "), fmt::join(command, " ")));
      RunResult r = cli(command, prefix);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, ACCESS_DENIED);
      const auto lines = shown_lines(r.out);
      // Enable logs its opening line before it tries the engine; status and disable print nothing
      // before they fail.
      if (command == ENABLE_FULL) {
        EXPECT_EQ(lines, (std::vector<std::string>{TARGET +
                                                   "killswitch enable: opening WFP engine relays=1 tun=Some(\"t0\") "
                                                   "extra_cidrs=1"}));
      } else {
        EXPECT_EQ(r.out, "");
      }
    }
  }
  // Nothing changed: the same rules, the same six filters, and traffic still blocked.
  EXPECT_EQ(ruleset(), rules);
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (6 filter(s) installed)\n");
  expect_traffic(all_probes("198.51.100.1", false));
}

TEST_F(Killswitch, RulesChangedFromOutsideAreRestoredByTheNextCommand) {
  cli_ok(ENABLE_FULL);
  const std::string rules = ruleset();
  const auto at = rules.find("chain sl_");
  ASSERT_NE(at, std::string::npos) << rules;
  // Takes the name of the first chain whose name starts with sl_ (at + 6 skips past "chain ") up
  // to the next space, and qualifies it with the inet table; appending _in names the chain for
  // received traffic.
  const std::string chain = "inet kelvo_wfp " + rules.substr(at + 6, rules.find(' ', at + 6) - at - 6);
  struct Case {
    std::string tamper;
    std::vector<std::string> command;
    std::string summary;
  };
  // Each on the chain of what the host sends and on that of what it receives.
  const Case cases[] = {
      {"flush chain {}", {"killswitch", "status"}, "killswitch: ON (6 filter(s) installed)"},
      // Any other command restores them as well.
      {"insert rule {} accept", {"dns-leak-block", "disable"}, "REMOVED=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    for (const std::string& which : {chain, chain + "_in"}) {
      // The tamper text is only known at run time, hence fmt::runtime; it is applied to both
      // chains.
      ASSERT_EQ(run_process({"nft", fmt::format(fmt::runtime(c.tamper), which)}).status, 0);
    }
    // With the chains flushed, or led by an accept rule, the unpermitted destination gets through.
    expect_traffic(all_probes("198.51.100.1", true));
    // The command, even status or an unrelated dns-leak-block disable, puts the rule set back
    // exactly as it was.
    EXPECT_EQ(summary(cli_ok(c.command)), c.summary);
    EXPECT_EQ(ruleset(), rules);
    expect_traffic(under_kill_switch(true));
  }
}

TEST_F(Killswitch, AFailingFilterAdditionAbortsAndTheEarlierFiltersStay) {
  cli_ok(ENABLE_FULL);
  const std::string rules = ruleset();
  // The engine holds at most 4096 rules: the relay after them is refused.
  std::vector<std::string> args = {"killswitch", "enable"};
  for (int chunk = 0; chunk < 9; ++chunk) {
    std::vector<std::string> ips;
    for (int i = chunk * 500; i < std::min(4097, chunk * 500 + 500); ++i) {
      ips.push_back(fmt::format("198.51.{}.{}", i / 250, i % 250 + 1));
    }
    args.push_back("--relay-ips");
    args.push_back(fmt::format("{}", fmt::join(ips, ",")));
  }
  RunResult r = cli(args);
  EXPECT_EQ(r.status, 1);
  // The error names the failing step, with the engine's quota error as its cause.
  EXPECT_EQ(r.err,
            "Error: add permit-relay 198.51.16.97\n\nCaused by:\n    Not enough quota is available to process this "
            "command. (os error 1816)\n");
  // Lines logged before the failing step stay; no summary line.
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{TARGET + "killswitch enable: opening WFP engine relays=4097 tun=None extra_cidrs=0",
                                      TARGET + "removed stale filters from prior run count=6"}));
  // The stale-filter removal that was already logged is undone too: the old rules and all six
  // filters are still in force.
  EXPECT_EQ(ruleset(), rules);
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (6 filter(s) installed)\n");
  expect_traffic(under_kill_switch(true));
}

TEST_F(Killswitch, AFailingCommitLeavesTheEarlierFilters) {
  cli_ok(ENABLE_FULL);
  const std::string rules = ruleset();
  // Opened only to learn where the engine keeps its state file.
  wfp::EngineStore store;
  ASSERT_EQ(wfp::EngineStore::open(store), wfp::ERROR_SUCCESS);
  // The new state cannot be written: a directory stands where it goes.
  const std::string pending = store.state_file() + ".new";
  ASSERT_TRUE(std::filesystem::create_directory(pending));
  RunResult r = cli({"killswitch", "enable", "--relay-ips", "198.51.100.1"});
  // Removed right after the command so that the checks below, and later commands, can write state
  // again.
  std::filesystem::remove(pending);
  EXPECT_EQ(r.status, 1);
  // The failure comes at commit, after the stale filters were removed and the new ones added, and
  // none of those changes takes effect.
  EXPECT_EQ(r.err,
            "Error: FwpmTransactionCommit0\n\nCaused by:\n    The filtering engine cannot write its state under "
            "/run/kelvo-wfp. (os error 29)\n");
  EXPECT_EQ(shown_lines(r.out),
            (std::vector<std::string>{TARGET + "killswitch enable: opening WFP engine relays=1 tun=None extra_cidrs=0",
                                      TARGET + "removed stale filters from prior run count=6"}));
  EXPECT_EQ(ruleset(), rules);
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: ON (6 filter(s) installed)\n");
  expect_traffic(under_kill_switch(true));
}

TEST_F(Killswitch, FiltersOfOtherOwnersAreNeitherCountedNorRemoved) {
  // Filters by the name of the kill switch's, one without a provider and
  // one of the DNS-leak block's provider, added through the engine itself.
  wfp::EngineHandle engine = nullptr;
  // Opens the engine directly, inside one transaction, to add filters that no command owns.
  ASSERT_EQ(wfp::FwpmEngineOpen0(nullptr, wfp::RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &engine), 0u);
  ASSERT_EQ(wfp::FwpmTransactionBegin0(engine, 0), 0u);
  wfp::Provider provider;
  // The provider carries the DNS-leak block's key and the sublayer carries the kill switch's, so
  // only the provider key sets these filters apart from the kill switch's own.
  provider.provider_key = firewall::DNS_LEAK_PROVIDER_KEY;
  provider.display_data = {u"kelvovpn-dns-leak-block", nullptr};
  wfp::Sublayer sublayer;
  sublayer.sublayer_key = firewall::KILLSWITCH_SUBLAYER_KEY;
  sublayer.display_data = {u"kelvovpn sublayer", nullptr};
  ASSERT_EQ(wfp::FwpmProviderAdd0(engine, &provider, nullptr), 0u);
  ASSERT_EQ(wfp::FwpmSubLayerAdd0(engine, &sublayer, nullptr), 0u);
  // Two filters with the name and sublayer of the kill switch's IPv6 block-all: one with no
  // provider, one owned by the DNS-leak provider.
  for (const wfp::Guid* owner : {static_cast<const wfp::Guid*>(nullptr), &firewall::DNS_LEAK_PROVIDER_KEY}) {
    wfp::Filter f;
    f.display_data = {u"kelvoVPN Block All Outbound v6", nullptr};
    f.provider_key = owner;
    f.layer_key = wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6;
    f.sublayer_key = firewall::KILLSWITCH_SUBLAYER_KEY;
    f.weight.type = wfp::FWP_UINT8;
    f.weight.uint8 = 1;
    f.action.type = wfp::FWP_ACTION_BLOCK;
    ASSERT_EQ(wfp::FwpmFilterAdd0(engine, &f, nullptr, nullptr), 0u);
  }
  ASSERT_EQ(wfp::FwpmTransactionCommit0(engine), 0u);
  ASSERT_EQ(wfp::FwpmEngineClose0(engine), 0u);

  // Status counts filters by provider, so neither of the two counts and the kill switch shows OFF.
  EXPECT_EQ(cli_ok({"killswitch", "status"}).out, "killswitch: OFF (no filters owned by kelvovpn provider)\n");
  // Three lines: no stale-filter removal is logged, since neither of the two is taken for the kill
  // switch's.
  EXPECT_EQ(shown_lines(cli_ok({"killswitch", "enable", "--relay-ips", "203.0.113.7"}).out).size(), 3u);
  // Only the four filters that this enable installed are removed.
  EXPECT_EQ(summary(cli_ok({"killswitch", "disable"})), "killswitch disabled: removed 4 filter(s)");
  // The two stay, and so do their rules.
  expect_traffic(all_probes("fd00:77::1", false));
  // The DNS-leak disable removes only the filter with its provider key; the one without a provider
  // stays and keeps IPv6 blocked.
  EXPECT_EQ(summary(cli_ok({"dns-leak-block", "disable"})), "REMOVED=1");
  expect_traffic(all_probes("fd00:77::1", false));
}

TEST_F(Killswitch, ACorruptStateIsAnErrorWhileItsRulesStayInForce) {
  cli_ok(ENABLE_FULL);
  const std::string rules = ruleset();
  wfp::EngineStore store;
  ASSERT_EQ(wfp::EngineStore::open(store), wfp::ERROR_SUCCESS);
  // A truncated JSON document replaces the engine's state.
  std::ofstream(store.state_file()) << "{\"identity\":{";
  // Both commands fail when the transaction begins, with nothing on stdout.
  for (const auto& command : {std::vector<std::string>{"killswitch", "status"},
                              std::vector<std::string>{"killswitch", "disable"}}) {
    RunResult r = cli(command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: FwpmTransactionBegin0\n\nCaused by:\n    The filtering engine's state under /run/kelvo-wfp is "
              "corrupt. (os error 1392)\n");
  }
  // The rules already in force stay, and keep blocking.
  EXPECT_EQ(ruleset(), rules);
  expect_traffic(all_probes("198.51.100.1", false));
}

TEST_F(Killswitch, AnotherNamespaceIsUnaffected) {
  cli_ok(ENABLE_FULL);
  // The same binary run in the peer namespace finds no filters there, and that namespace has no
  // nft rules.
  const ProcessResult status = peer_.run({KELVO_CLI_BIN, "killswitch", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "killswitch: OFF (no filters owned by kelvovpn provider)\n");
  EXPECT_EQ(peer_.run({"nft", "list", "ruleset"}).out, "");
  // The peer's own new connections leave freely, and the client's replies reach it.
  const ProcessResult ping = peer_.run({"ping", "-n", "-q", "-c", "1", "-W", "20", "192.168.77.2"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
}

}  // namespace
}  // namespace kelvo::testing
