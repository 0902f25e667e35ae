/*
 * Runs the program through run_cli and compares exit status, standard output and standard error
 * exactly. Status 2 means a usage block on standard error for a bad command line, 1 means "Error:
 * ..." for a failure after parsing, and 0 means help or version on standard output. Further tests
 * parse straight into Cli records to check defaults and option forms. Others cover the leak check
 * at exit, a reader of the output that has already gone, and bad KELVO_LOG directives.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kelvo/cli/cli.hpp"
#include "run_cli.hpp"

namespace kelvo::cli {
namespace {

using kelvo::testing::run_cli;

// Builds the block the parser prints for a usage error: the message after "error: ", a blank line,
// the usage line, a blank line, then the pointer to --help. For example, "unexpected argument 'x'
// found" with "kelvo-cli bench [OPTIONS]" gives "error: unexpected argument 'x' found\n\nUsage:
// kelvo-cli bench [OPTIONS]\n\nFor more information, try '--help'.\n".
std::string usage_error(const std::string& first, const std::string& usage) {
  return "error: " + first + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(CommandLine, StatusStreamAndText) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // exact standard error; "*..." means "starts with ..."
  };
  // Every status-2 row leaves standard output empty, and the status-1 rows fail only once the
  // command runs, as when the key file cannot be created. With no arguments at all, or a command
  // group without its subcommand, the help goes to standard error with status 2. Adding -v instead
  // turns the same case into a usage error naming the subcommands.
  const Case cases[] = {
      {{"--version"}, 0, "kelvo-cli 2.0.0-alpha.1\n", ""},
      {{"-V"}, 0, "kelvo-cli 2.0.0-alpha.1\n", ""},
      {{"probe", "--version"}, 2, "",
       usage_error("unexpected argument '--version' found", "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"probe"}, 2, "",
       usage_error("the following required arguments were not provided:\n  --relay <RELAY>",
                   "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"probe", "--relay"}, 2, "",
       usage_error("a value is required for '--relay <RELAY>' but none was supplied",
                   "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"probe", "-r", "a:1", "--relay", "b:2"}, 2, "",
       usage_error("the argument '--relay <RELAY>' cannot be used multiple times",
                   "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"probe", "-r", "a:1", "extra"}, 2, "",
       usage_error("unexpected argument 'extra' found", "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"bench", "--rounds", "4294967296"}, 2, "",
       usage_error("invalid value '4294967296' for '--rounds <ROUNDS>': 4294967296 is not in 0..=4294967295",
                   "kelvo-cli bench [OPTIONS]")},
      {{"bench", "--rounds", "12x"}, 2, "",
       usage_error("invalid value '12x' for '--rounds <ROUNDS>': invalid digit found in string",
                   "kelvo-cli bench [OPTIONS]")},
      {{"bench", "--size", "18446744073709551616"}, 2, "",
       usage_error("invalid value '18446744073709551616' for '--size <SIZE>': number too large to fit in target type",
                   "kelvo-cli bench [OPTIONS]")},
      // An empty value after "=" is the empty text, never the next argument.
      {{"bench", "--size="}, 2, "",
       usage_error("invalid value '' for '--size <SIZE>': cannot parse integer from empty string",
                   "kelvo-cli bench [OPTIONS]")},
      {{"bench", "--size=", "--rounds", "3"}, 2, "",
       usage_error("invalid value '' for '--size <SIZE>': cannot parse integer from empty string",
                   "kelvo-cli bench [OPTIONS]")},
      {{"keygen", "--output=", "-v"}, 1, "", "Error: No such file or directory (os error 2)\n"},
      // One subcommand: a second one's name is an argument of the first.
      {{"killswitch", "enable", "--relay-ips", "10.0.0.1", "status"}, 2, "",
       usage_error("unexpected argument 'status' found", "kelvo-cli killswitch enable [OPTIONS]")},
      {{"dns-leak-block", "enable", "--underlay-adapters", "lo", "disable"}, 2, "",
       usage_error("unexpected argument 'disable' found", "kelvo-cli dns-leak-block enable [OPTIONS]")},
      {{"probe", "-r", "127.0.0.1:1", "keygen", "-o", "k"}, 2, "",
       usage_error("unexpected argument 'keygen' found", "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"bench", "-r", "0", "bench"}, 2, "", usage_error("unexpected argument 'bench' found", "kelvo-cli bench [OPTIONS]")},
      {{"probe", "-r", "a:1", "--timeout", "0x10"}, 2, "",
       usage_error("invalid value '0x10' for '--timeout <TIMEOUT>': invalid digit found in string",
                   "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"wg"}, 2, "",
       usage_error("the following required arguments were not provided:\n  --config <CONFIG>",
                   "kelvo-cli wg [OPTIONS] --config <CONFIG>")},
      {{"frobnicate"}, 2, "",
       usage_error("unrecognized subcommand 'frobnicate'", "kelvo-cli [OPTIONS] <COMMAND>")},
      {{"--frobnicate"}, 2, "",
       usage_error("unexpected argument '--frobnicate' found", "kelvo-cli [OPTIONS] <COMMAND>")},
      {{"-v"}, 2, "",
       usage_error("'kelvo-cli' requires a subcommand but one was not provided\n  [subcommands: probe, bench, "
                   "keygen, wg, killswitch, dns-leak-block, wg-prewarm, help]",
                   "kelvo-cli [OPTIONS] <COMMAND>")},
      {{"killswitch", "-v"}, 2, "",
       usage_error("'kelvo-cli killswitch' requires a subcommand but one was not provided\n  [subcommands: "
                   "enable, disable, status, help]",
                   "kelvo-cli killswitch [OPTIONS] <COMMAND>")},
      {{"killswitch"}, 2, "", "*WFP-based kill-switch control (Windows only"},
      {{"dns-leak-block"}, 2, "", "*WFP-based DNS-leak block"},
      {{}, 2, "", "*kelvoProtocol v2.0 command-line tool\n\nUsage: kelvo-cli [OPTIONS] <COMMAND>\n"},
      {{"killswitch", "help", "nope"}, 2, "",
       usage_error("unrecognized subcommand 'nope'", "kelvo-cli killswitch [OPTIONS] <COMMAND>")},
      // Flags take no value, whatever it reads.
      {{"--verbose=yes", "bench"}, 2, "",
       usage_error("unexpected value 'yes' for '--verbose' found; no more were expected",
                   "kelvo-cli [OPTIONS] <COMMAND>")},
      {{"bench", "-v=1"}, 2, "",
       usage_error("unexpected value '1' for '--verbose' found; no more were expected", "kelvo-cli bench [OPTIONS]")},
      {{"killswitch", "--verbose=true", "status"}, 2, "",
       usage_error("unexpected value 'true' for '--verbose' found; no more were expected",
                   "kelvo-cli killswitch [OPTIONS] <COMMAND>")},
      {{"wg", "-c", "c.json", "--wg-no-dns-proxy=yes"}, 2, "",
       usage_error("unexpected value 'yes' for '--wg-no-dns-proxy' found; no more were expected",
                   "kelvo-cli wg [OPTIONS] --config <CONFIG>")},
      {{"wg", "-c", "c.json", "--wg-no-dns-proxy=no"}, 2, "",
       usage_error("unexpected value 'no' for '--wg-no-dns-proxy' found; no more were expected",
                   "kelvo-cli wg [OPTIONS] --config <CONFIG>")},
      {{"wg", "--wg-no-dns-proxy=", "-c", "c.json"}, 2, "",
       usage_error("unexpected value '' for '--wg-no-dns-proxy' found; no more were expected",
                   "kelvo-cli wg [OPTIONS] --config <CONFIG>")},
      {{"probe", "--help=abc"}, 2, "",
       usage_error("unexpected value 'abc' for '--help' found; no more were expected",
                   "kelvo-cli probe [OPTIONS] --relay <RELAY>")},
      {{"--version=false"}, 2, "",
       usage_error("unexpected value 'false' for '--version' found; no more were expected",
                   "kelvo-cli [OPTIONS] <COMMAND>")},
      {{"keygen", "--output", "no-such-dir/server.key"}, 1, "", "Error: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments name the failing row in the trace, as in "kelvo-cli probe -r a:1
    // extra".
    for (const auto& a : c.args) joined += " " + a;
    SCOPED_TRACE("kelvo-cli" + joined);
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A leading "*" turns the expected text into a prefix. "*WFP-based DNS-leak block" is 25
    // characters, so it is compared, without its "*", with the first 24 characters of standard
    // error. A shorter error output is taken whole by substr and fails the comparison.
    if (!c.err.empty() && c.err[0] == '*') {
      EXPECT_EQ(r.err.substr(0, c.err.size() - 1), c.err.substr(1));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Help counts as success: status 0, empty standard error, and the text on standard output. Each
// row checks how that text starts and one piece it must contain somewhere, so -h and --help may
// give different bodies.
TEST(CommandLine, HelpGoesToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
    std::string contains;
  };
  const Case cases[] = {
      {{"--help"}, "kelvoProtocol v2.0 command-line tool\n\nUsage: kelvo-cli [OPTIONS] <COMMAND>\n\nCommands:\n",
       "  -V, --version  Print version\n"},
      {{"help"}, "kelvoProtocol v2.0 command-line tool\n", "  wg-prewarm  "},
      {{"help", "probe"}, "Probe a relay's transport support (QUIC/TLS/WSS)\n\nUsage: kelvo-cli probe [OPTIONS] --relay <RELAY>\n",
       "  -t, --timeout <TIMEOUT>  Probe timeout in seconds [default: 5]\n"},
      {{"probe", "-h"}, "Probe a relay's transport support", "  -r, --relay <RELAY>      Relay address (host:port)\n"},
      {{"bench", "--help"}, "Benchmark obfuscation/encryption throughput", "[default: 1400]"},
      {{"killswitch", "help", "enable"}, "Install the kill-switch filter set\n\nUsage: kelvo-cli killswitch enable [OPTIONS]\n",
       "      --relay-ips <RELAY_IPS>  "},
      {{"wg-prewarm", "-h"}, "Wintun driver prewarm", "Print help (see more with '--help')"},
      {{"wg-prewarm", "--help"}, "Wintun driver prewarm",
       "in ~700ms instead of 6-8s.\n\nSpawned by the platform extension at app launch. Errors are non-fatal"},
      {{"wg", "--help"}, "Run the client in WireGuard layer-3 mode.\n", "administrator rights"},
      {{"wg", "-h"}, "Run the client in WireGuard layer-3 mode\n", "[default: 1.1.1.1:53]"},
      {{"probe", "--relay", "x", "--help"}, "Probe a relay's", "--relay <RELAY>"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    SCOPED_TRACE("kelvo-cli" + joined);
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts);
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
  }
  // -h on wg shows the short about only.
  EXPECT_EQ(run_cli({"wg", "-h"}).out.find("administrator"), std::string::npos);
}

// A ParseExit is recorded as a test failure with its text, and a default Cli is returned in its
// place, so the test goes on.
Cli parsed(std::vector<std::string> args) {
  // The program name comes first, as in argv, and the parser's own arguments start after it.
  args.insert(args.begin(), "kelvo-cli");
  auto outcome = parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << exit->text;
    return {};
  }
  return std::get<Cli>(std::move(outcome));
}

TEST(CommandLine, Records) {
  // The value sits directly after the short option, and the timeout that was not given reads its
  // default of 5.
  auto probe = std::get<commands::Probe>(parsed({"probe", "-r127.0.0.1:443"}).command);
  EXPECT_EQ(probe.relay, "127.0.0.1:443");
  EXPECT_EQ(probe.timeout, 5u);

  // A leading "+" is accepted on a number. Here -r is bench's short form of --rounds, not probe's
  // relay.
  auto bench = std::get<commands::Bench>(parsed({"bench", "--size", "+1400", "-r", "0"}).command);
  EXPECT_EQ(bench.size, 1400u);
  EXPECT_EQ(bench.rounds, 0u);
  bench = std::get<commands::Bench>(parsed({"bench", "--rounds=4294967295"}).command);
  // 4294967295 is the largest rounds takes; one more is the usage error in the table above, and
  // size keeps its default of 1400.
  EXPECT_EQ(bench.rounds, 4294967295u);
  EXPECT_EQ(bench.size, 1400u);

  EXPECT_EQ(std::get<commands::Keygen>(parsed({"keygen"}).command).output, "server.key");

  auto ks = std::get<commands::Killswitch>(
      parsed({"killswitch", "enable", "--relay-ips", "10.0.0.1,10.0.0.2", "--relay-ips", "10.0.0.3"}).command);
  auto& enable = std::get<KillswitchEnable>(ks.cmd).args;
  EXPECT_EQ(enable.relay_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_FALSE(enable.tun_interface);
  EXPECT_TRUE(enable.extra_lan_cidr.empty());
  EXPECT_TRUE(std::holds_alternative<KillswitchStatus>(
      std::get<commands::Killswitch>(parsed({"killswitch", "status"}).command).cmd));

  auto dlb = std::get<commands::DnsLeakBlock>(parsed({"dns-leak-block", "enable"}).command);
  EXPECT_TRUE(std::get<DnsLeakBlockEnable>(dlb.cmd).args.underlay_adapters.empty());

  EXPECT_EQ(std::get<commands::WgPrewarm>(parsed({"wg-prewarm"}).command).wg_tun_name, "kelvo0");
  // An explicit empty tun name, whether given as its own argument or after "=", stays empty
  // instead of falling back to "kelvo0".
  EXPECT_EQ(std::get<commands::WgPrewarm>(parsed({"wg-prewarm", "--wg-tun-name", ""}).command).wg_tun_name, "");
  EXPECT_EQ(std::get<commands::WgPrewarm>(parsed({"wg-prewarm", "--wg-tun-name="}).command).wg_tun_name, "");
}

TEST(CommandLine, WgArgsAndVerboseAnywhere) {
  Cli cli = parsed({"wg", "-c", "c.json", "--backend-resolve", "api.example:1.2.3.4", "--backend-resolve",
                    "a,b:5.6.7.8:443", "-v"});
  // A -v placed after the subcommand's options still sets the top-level verbose flag.
  EXPECT_TRUE(cli.verbose);
  auto& wg = std::get<commands::Wg>(cli.command).args;
  EXPECT_EQ(wg.config, "c.json");
  EXPECT_EQ(wg.backend_resolve, (std::vector<std::string>{"api.example:1.2.3.4", "a,b:5.6.7.8:443"}));
  EXPECT_FALSE(wg.backend_url);
  EXPECT_FALSE(wg.front_sni);
  EXPECT_EQ(wg.wg_tun_name, "kelvo0");
  // These are the defaults for every wg option that is not given.
  EXPECT_EQ(wg.wg_creds_timeout_secs, 30u);
  EXPECT_EQ(wg.wg_dns_upstream, "1.1.1.1:53");
  EXPECT_FALSE(wg.wg_no_dns_proxy);

  // -v before the subcommand or between a group and its subcommand counts as well; with no -v at
  // all it stays false.
  EXPECT_TRUE(parsed({"-v", "bench"}).verbose);
  EXPECT_TRUE(parsed({"killswitch", "-v", "disable"}).verbose);
  EXPECT_FALSE(parsed({"bench"}).verbose);
  auto wg2 = std::get<commands::Wg>(parsed({"wg", "--config=x", "--backend-url", "https://b/", "--front-sni", "f",
                                             "--wg-no-dns-proxy", "--wg-creds-timeout-secs", "0"})
                                         .command)
                  .args;
  EXPECT_EQ(wg2.backend_url, "https://b/");
  EXPECT_EQ(wg2.front_sni, "f");
  EXPECT_TRUE(wg2.wg_no_dns_proxy);
  EXPECT_EQ(wg2.wg_creds_timeout_secs, 0u);
  // An empty value after "=" takes nothing from the next argument.
  Cli cli3 = parsed({"wg", "-c", "x", "--front-sni=", "--wg-no-dns-proxy", "--wg-dns-upstream=", "-v"});
  auto& wg3 = std::get<commands::Wg>(cli3.command).args;
  EXPECT_EQ(wg3.front_sni, "");
  EXPECT_TRUE(wg3.wg_no_dns_proxy);
  EXPECT_EQ(wg3.wg_dns_upstream, "");
  EXPECT_TRUE(cli3.verbose);
}

// Built with the address sanitizer, the program has its leaks checked before
// it leaves through _Exit: told to look at no roots, the check takes every
// live block for a leak and fails the run.
TEST(ProgramEntry, LeakCheckRunsBeforeTheProgramLeaves) {
#if defined(__SANITIZE_ADDRESS__)
  // abort_on_error=0 makes a sanitizer report end with an exit status instead of an abort.
  // exitcode=23 is distinct from the program's own 0, 1 and 2, so a status of 23 shows the leak
  // check ran and failed.
  auto r = run_cli({"keygen", "-o", "no-such-dir/server.key"},
                   {{"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0"},
                    {"LSAN_OPTIONS", "use_globals=0:use_stacks=0:use_registers=0:use_tls=0:exitcode=23"}});
  EXPECT_EQ(r.status, 23);
  EXPECT_NE(r.err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << r.err;
#else
  GTEST_SKIP() << "only a build with the address sanitizer checks for leaks";
#endif
}

// The reader of the output gone before the program writes: the writes
// fail, and the status is still one of the program's own.
TEST(ProgramEntry, AGoneReaderOfTheOutputIsNoSignal) {
  // The reader is true, which exits at once, so after sleep 0.3 the program writes into a closed
  // pipe. exit ${PIPESTATUS[0]} makes the shell return the program's status rather than true's,
  // and the doubled braces are fmt's escape for literal ones.
  auto r = kelvo::test_support::run_process(
      {"bash", "-c", fmt::format("(sleep 0.3; exec {} bench -r 0) | true; exit ${{PIPESTATUS[0]}}", KELVO_CLI_BIN)});
  // Status 0 with nothing on standard error shows the failed writes changed neither the status nor
  // the error output.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Logging, InvalidDirectiveIsReportedAndSkipped) {
  // Two of the three comma-separated directives are bad: "kelvo_cli=loud" has an unknown level and
  // "bad target=info" is not a valid directive. Each bad one gets its own "ignoring" line, in
  // order, before the command's error, and the status stays the command's own 1.
  auto r = run_cli({"keygen", "-o", "no-such-dir/server.key"}, {{"KELVO_LOG", "warn,kelvo_cli=loud,bad target=info"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ignoring `kelvo_cli=loud`: error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
            "\"info\", \"debug\", \"trace\", or a number 0-5\n"
            "ignoring `bad target=info`: invalid filter directive\n"
            "Error: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kelvo::cli
