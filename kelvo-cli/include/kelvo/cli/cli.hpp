// The parsed command line of kelvo-cli.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo::cli {

struct WgArgs {
  std::filesystem::path config;
  std::optional<std::string> backend_url;
  std::optional<std::string> front_sni;
  std::vector<std::string> backend_resolve;
  std::string wg_tun_name;
  std::uint64_t wg_creds_timeout_secs = 30;
  std::string wg_dns_upstream;
  bool wg_no_dns_proxy = false;
};

namespace killswitch_cmd {
struct EnableArgs {
  std::vector<std::string> relay_ips;
  std::optional<std::string> tun_interface;
  std::vector<std::string> extra_lan_cidr;
};
}  // namespace killswitch_cmd

struct KillswitchEnable {
  killswitch_cmd::EnableArgs args;
};
struct KillswitchDisable {};
struct KillswitchStatus {};
using KillswitchCmd = std::variant<KillswitchEnable, KillswitchDisable, KillswitchStatus>;

namespace dns_leak_block_cmd {
struct EnableArgs {
  std::vector<std::string> underlay_adapters;
};
}  // namespace dns_leak_block_cmd

struct DnsLeakBlockEnable {
  dns_leak_block_cmd::EnableArgs args;
};
struct DnsLeakBlockDisable {};
using DnsLeakBlockCmd = std::variant<DnsLeakBlockEnable, DnsLeakBlockDisable>;

namespace commands {
struct Probe {
  std::string relay;
  std::uint64_t timeout = 5;
};
struct Bench {
  std::uint32_t rounds = 1000;
  std::size_t size = 1400;
};
struct Keygen {
  std::filesystem::path output;
};
struct Wg {
  WgArgs args;
};
struct Killswitch {
  KillswitchCmd cmd;
};
struct DnsLeakBlock {
  DnsLeakBlockCmd cmd;
};
struct WgPrewarm {
  std::string wg_tun_name;
};
}  // namespace commands

using Commands = std::variant<commands::Probe, commands::Bench, commands::Keygen, commands::Wg,
                              commands::Killswitch, commands::DnsLeakBlock, commands::WgPrewarm>;

struct Cli {
  bool verbose = false;
  Commands command;
};

// What parsing decided: a command line to run, or the process's answer
// (help, version or a usage error) with the text and the stream it goes to.
struct ParseExit {
  int status;
  std::string text;
  bool to_stderr;
};
using ParseOutcome = std::variant<Cli, ParseExit>;

// `argv0` names the program in usage lines (its file name only).
ParseOutcome parse_args(std::vector<std::string> args);

// Reads the process arguments; ends the process on help, version and usage errors.
Cli parse_cli(int argc, char** argv);

}  // namespace kelvo::cli
