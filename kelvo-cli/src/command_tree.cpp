/*
 * Builds the kelvo-cli command tree as data and renders usage and help text from it. make_tree
 * assembles a nested CommandSpec of subcommands and OptionSpec entries through three small
 * builders. build_cli_command keeps the result in a function-local static, so it is built once on
 * the first call and shared by every later lookup. render_usage and render_help resolve a path of
 * subcommand names by walking that tree with find. They then format the node's options and
 * children into aligned two-column rows through append_rows.
 */
#include "kelvo/cli/command_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvo/dns/dns_proxy.hpp"

namespace kelvo::cli {

namespace {

using Kind = OptionSpec::Kind;

// Builds an on/off option with no value name, Text type, no default, not required and a zero
// delimiter. All three builders fill OptionSpec by positional brace initialization, so their
// argument order has to follow the struct's field order.
OptionSpec flag(std::string long_name, char short_name, std::string help) {
  return {std::move(long_name), short_name, Kind::Flag, "", ValueType::Text, std::nullopt, false, 0, std::move(help)};
}

// Builds an option that takes one value. value_name is shown inside angle brackets in help and
// usage. When def is set, render_help appends it as a default. required is false unless passed;
// only required options are spelled out in render_usage's line.
OptionSpec value(std::string long_name, char short_name, std::string value_name, ValueType type,
                 std::optional<std::string> def, std::string help, bool required = false) {
  return {std::move(long_name), short_name, Kind::Value, std::move(value_name), type, std::move(def),
          required, 0, std::move(help)};
}

// Builds a list option that never has a short name. The delimiter is stored as given: 0 for
// backend-resolve, and ',' for the killswitch and DNS-block lists.
OptionSpec list(std::string long_name, std::string value_name, char delimiter, std::string help) {
  return {std::move(long_name), 0, Kind::List, std::move(value_name), ValueType::Text, std::nullopt,
          false, delimiter, std::move(help)};
}

// Each CommandSpec is brace-initialized as name, short about, long about, options, then nested
// subcommands. An empty long about makes help fall back to the short one. The subcommands are
// copied into the root in the order listed at the end, which is also the order of the Commands
// section in help.
CommandSpec make_tree() {
  CommandSpec probe{"probe", "Probe a relay's transport support (QUIC/TLS/WSS)", "",
                    {value("relay", 'r', "RELAY", ValueType::Text, std::nullopt, "Relay address (host:port)", true),
                     value("timeout", 't', "TIMEOUT", ValueType::U64, "5", "Probe timeout in seconds")},
                    {}};
  CommandSpec bench{"bench", "Benchmark obfuscation/encryption throughput", "",
                    {value("rounds", 'r', "ROUNDS", ValueType::U32, "1000", "Number of rounds"),
                     value("size", 's', "SIZE", ValueType::Usize, "1400", "Payload size in bytes")},
                    {}};
  CommandSpec keygen{"keygen", "Generate a server keypair", "",
                     {value("output", 'o', "OUTPUT", ValueType::Path, "server.key",
                            "Output file path for the secret key")},
                     {}};
  // Only config is marked required here, so render_usage gives "kelvo-cli wg [OPTIONS] --config
  // <CONFIG>". The defaulted options print their default text after their help, e.g. "[default:
  // kelvo0]".
  CommandSpec wg{
      "wg",
      "Run the client in WireGuard layer-3 mode",
      "Run the client in WireGuard layer-3 mode.\n\n"
      "The relay envelope stays the same (secure WebSocket, obfuscation, multipath, relays decoupled from "
      "the server); the inner data plane carries IP packets through an in-process WireGuard engine and a TUN "
      "device. Requires administrator rights",
      {value("config", 'c', "CONFIG", ValueType::Path, std::nullopt,
             "Client configuration file (JSON: server_public_key, user_token, desired_region, relays, "
             "socks5_addr, num_paths); the WireGuard parameters (server key, client key, client address, MTU) "
             "are not read from it, the server mints them per session and sends them over the relay protocol",
             true),
       value("backend-url", 0, "BACKEND_URL", ValueType::Text, std::nullopt,
             "Backend URL — when set, fetches /v2/server-key + /v2/relays at startup and overlays them onto the "
             "static config"),
       value("front-sni", 0, "FRONT_SNI", ValueType::Text, std::nullopt, "Domain-fronting SNI override"),
       list("backend-resolve", "HOST:IP[:PORT]", 0, "Static DNS pin for backend hostname resolution"),
       value("wg-tun-name", 0, "WG_TUN_NAME", ValueType::Text, "kelvo0",
             "Name to give the local TUN interface. Default `kelvo0` — keep stable so route-installer extensions "
             "can find it. On macOS, empty string lets the kernel pick utunN"),
       value("wg-creds-timeout-secs", 0, "WG_CREDS_TIMEOUT_SECS", ValueType::U64, "30",
             "How long to wait for the server's WgCredentials downlink before timing out. Default 30s — generous "
             "for slow links"),
       value("wg-dns-upstream", 0, "IP:PORT", ValueType::Text, std::string(dns::DNS_UPSTREAM_DEFAULT),
             "Upstream resolver the local DNS proxy forwards to. The proxy listens on 127.0.0.1:53; the platform "
             "extension's route-applier pins kelvo0's adapter DNS there. Override to e.g. 9.9.9.9:53 (Quad9) or "
             "your own resolver"),
       flag("wg-no-dns-proxy", 0,
            "Skip starting the local DNS proxy. Useful for headless CI smoke-tests where binding port 53 would "
            "conflict with the runner's own resolver, OR for ops who already run a DNS proxy at 127.0.0.1:53 "
            "themselves. Default off — production GUI users always want the proxy")},
      {}};
  // Has no options of its own, only the nested enable, disable and status commands. Its usage line
  // therefore ends with <COMMAND>, and its help lists those three plus the added help row.
  CommandSpec killswitch{
      "killswitch",
      "WFP-based kill-switch control (Windows only — installs persistent outbound-allowlist filters via "
      "FwpmFilterAdd0 instead of going through the Windows Defender Firewall service, which can be disabled on "
      "some CN/RU cloud-PC base images)",
      "",
      {},
      {{"enable", "Install the kill-switch filter set", "",
        {list("relay-ips", "RELAY_IPS", ',',
              "Comma-separated list of relay IPv4 addresses to allowlist. At least one must be provided — an "
              "empty list would lock the user out the moment they enable the switch"),
         value("tun-interface", 0, "TUN_INTERFACE", ValueType::Text, std::nullopt,
               "Name of the TUN interface to allowlist by `LocalInterface` (e.g. `kelvo0`). If unset or the alias "
               "can't be resolved, the `LocalInterface` permit filter is skipped — the switch then blocks all "
               "in-tunnel traffic too. Production extension should always pass this after the wg pipeline "
               "reports the TUN is up"),
         list("extra-lan-cidr", "EXTRA_LAN_CIDR", ',',
              "Extra CIDRs to add to the LAN permit list, e.g. `100.64.0.0/10` for CGNAT setups. Format: "
              "`addr/prefix`. IPv4 only — IPv6 is blocked unconditionally")},
        {}},
       {"disable", "Remove all kelvoVPN kill-switch filters", "", {}, {}},
       {"status",
        "Print whether any kelvoVPN kill-switch filters are currently installed (counts filters owned by our "
        "provider GUID)",
        "",
        {},
        {}}}};
  // Like killswitch, it holds only nested subcommands, here enable and disable. Only enable takes
  // an option: the comma-delimited adapter list.
  CommandSpec dns_leak_block{
      "dns-leak-block",
      "WFP-based DNS-leak block — replaces the per-underlay `New-NetFirewallRule -RemotePort 53 -Action Block` "
      "PowerShell cmdlets that `applyTunnelRoutes` used to install (one per adapter × UDP/TCP, ~500ms-1s each = "
      "2-3s of cmdlet overhead). Drop-in WFP filters via FwpmFilterAdd0 install in <100ms total. Runs in its own "
      "provider GUID, distinct from the kill-switch",
      "",
      {},
      {{"enable",
        "Install the DNS-block filter set. Idempotent — a prior run's filters are wiped clean before re-installing",
        "",
        {list("underlay-adapters", "UNDERLAY_ADAPTERS", ',',
              "Comma-separated underlay adapter names to install DNS-block filters on. The tun interface (kelvo0) "
              "should NOT be in this list — DNS via the tun is the whole point")},
        {}},
       {"disable", "Remove all kelvoVPN DNS-leak-block filters", "", {}, {}}}};
  // Shared by both help forms. It is the short about on its own and the first part of the long
  // about, so --help repeats this sentence and then adds the paragraph after it.
  const std::string prewarm_about =
      "Wintun driver prewarm — creates a throwaway TUN adapter so the wintun.sys kernel driver loads now, well "
      "before the user clicks Connect. The adapter dies on process exit (~immediately after the create returns); "
      "the driver stays loaded system-wide. Next `wg` invocation's adapter-create runs in ~700ms instead of 6-8s";
  CommandSpec prewarm{"wg-prewarm",
                      prewarm_about,
                      prewarm_about +
                          ".\n\nSpawned by the platform extension at app launch. Errors are non-fatal (the worst "
                          "case is `wg` paying the cold-load like before).",
                      {value("wg-tun-name", 0, "WG_TUN_NAME", ValueType::Text, "kelvo0",
                             "Name to give the throwaway TUN interface. Default `kelvo0` — matches the production wg "
                             "subcommand so the driver code paths exercised here are identical")},
                      {}};

  // Only the root sets version, so only the top-level help gets a "-V, --version" row.
  CommandSpec top{"kelvo-cli", "kelvoProtocol v2.0 command-line tool", "", {}, {}};
  top.version = true;
  top.subcommands = {probe, bench, keygen, wg, killswitch, dns_leak_block, prewarm};
  return top;
}

// Starts at the root and, for each name in turn, looks for a child with exactly that name among
// the current node's subcommands. An empty path yields the root, and any unknown name yields
// nullptr. The pointer refers into the static tree, so it stays valid after the call.
const CommandSpec* find(const std::vector<std::string>& path) {
  const CommandSpec* cmd = &build_cli_command();
  for (const auto& name : path) {
    auto it = std::find_if(cmd->subcommands.begin(), cmd->subcommands.end(),
                           [&](const CommandSpec& c) { return c.name == name; });
    if (it == cmd->subcommands.end()) return nullptr;
    cmd = &*it;
  }
  return cmd;
}

std::string option_label(const OptionSpec& o) {
  // A short name renders as "-x, " and a missing one (0) as four spaces of the same width, so long
  // names line up. For example, timeout gives "-t, --timeout <TIMEOUT>" and backend-url gives "
  // --backend-url <BACKEND_URL>".
  std::string s = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
  s += "--" + o.long_name;
  if (o.kind != Kind::Flag) s += " <" + o.value_name + ">";
  return s;
}

// Pads every label to the widest label in this call plus two spaces, so help text aligns within
// one section. For example, with "probe" (5) and "killswitch" (10), probe's help starts after
// 10-5+2 = 7 spaces. A row with empty help gets no padding.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [label, help] : rows) {
    out += "  " + label;
    if (!help.empty()) out += std::string(width - label.size() + 2, ' ') + help;
    out += '\n';
  }
}

}  // namespace

// The language makes this static's initialization happen once, even under concurrent first calls.
// The tree then lives for the rest of the process, which is why find can hand out pointers into
// it.
const CommandSpec& build_cli_command() {
  static const CommandSpec tree = make_tree();
  return tree;
}

// Path names are echoed as given after the program name. Each required option of the resolved node
// follows [OPTIONS], and <COMMAND> is added only when that node has children.
std::string render_usage(const std::string& program, const std::vector<std::string>& path) {
  const CommandSpec* cmd = find(path);
  std::string s = "Usage: " + program;
  for (const auto& p : path) s += " " + p;
  s += " [OPTIONS]";
  for (const auto& o : cmd->options) {
    if (o.required) s += " --" + o.long_name + " <" + o.value_name + ">";
  }
  if (!cmd->subcommands.empty()) s += " <COMMAND>";
  return s;
}

// Uses long_about only when long_form is asked for and the node has one; otherwise it uses about.
// The usage line comes next, then Commands if there are children, and Options last.
std::string render_help(const std::string& program, const std::vector<std::string>& path, bool long_form) {
  const CommandSpec* cmd = find(path);
  bool has_long = !cmd->long_about.empty();
  std::string out = (long_form && has_long) ? cmd->long_about : cmd->about;
  out += "\n\n" + render_usage(program, path) + "\n";

  if (!cmd->subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : cmd->subcommands) rows.emplace_back(sub.name, sub.about);
    // Added to every Commands section even though no "help" node exists in the tree.
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : cmd->options) {
    std::string help = o.help;
    // For example, the probe timeout help becomes "Probe timeout in seconds [default: 5]".
    if (o.default_value) help += " [default: " + *o.default_value + "]";
    rows.emplace_back(option_label(o), help);
  }
  // The verbose and help rows are fixed and follow the node's own options. The help row hints at
  // the other form only when a long about exists, since otherwise -h and --help print the same
  // text.
  rows.emplace_back("-v, --verbose", "Enable verbose logging");
  std::string help_text = "Print help";
  if (has_long) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  rows.emplace_back("-h, --help", help_text);
  if (cmd->version) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_rows(out, rows);
  return out;
}

}  // namespace kelvo::cli
