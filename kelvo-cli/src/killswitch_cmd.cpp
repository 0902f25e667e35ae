/*
 * Turns killswitch arguments into firewall settings and calls the firewall layer to install, count
 * or remove filters. All text arguments are parsed and checked before anything is installed, so a
 * bad relay address or CIDR throws an Error without touching the firewall. run_killswitch picks
 * enable, disable or status from the variant, and each prints a one-line result.
 */
#include "kelvo/cli/killswitch_cmd.hpp"

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::cli {

namespace killswitch_cmd {

namespace {

constexpr std::string_view TARGET = "kelvo_cli::killswitch_cmd::imp";

// Chains the specific message with the shared INVALID_IPV4_ADDR text so the error report shows
// both.
Error address_error(std::string message) {
  return Error::from_chain({std::move(message), std::string(INVALID_IPV4_ADDR)});
}

// An optional text as the log shows it: None, or Some with the quoted text.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", log::debug_quote(*text)) : "None";
}

}  // namespace

// Trims white space around each entry before parsing. The first entry that is not IPv4 ends the
// whole parse, and the error quotes the untrimmed text.
std::vector<boost::asio::ip::address_v4> parse_relay_ips(const std::vector<std::string>& texts) {
  std::vector<boost::asio::ip::address_v4> out;
  for (const std::string& text : texts) {
    auto address = parse_ipv4(trim_white_space(text));
    if (!address) throw address_error(fmt::format("invalid relay IP `{}`", text));
    out.push_back(*address);
  }
  return out;
}

LanCidr parse_extra_lan_cidr(const std::string& text) {
  const std::string_view t = trim_white_space(text);
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) throw Error(fmt::format("--extra-lan-cidr `{}` missing `/prefix`", t));
  const auto address = parse_ipv4(t.substr(0, slash));
  if (!address) throw address_error(fmt::format("--extra-lan-cidr `{}` bad IPv4", t));
  const DecimalParse prefix = parse_unsigned_decimal(t.substr(slash + 1), 255);
  if (!prefix.value) {
    throw Error::from_chain({fmt::format("--extra-lan-cidr `{}` bad prefix", t), std::string(prefix.error)});
  }
  if (*prefix.value > 32) throw Error(fmt::format("--extra-lan-cidr `{}` prefix must be <= 32", t));
  return {address->to_bytes(), static_cast<std::uint8_t>(*prefix.value)};
}

void killswitch_enable(const EnableArgs& args) {
  if (args.relay_ips.empty()) throw Error("killswitch enable: --relay-ips is empty (would lock user out)");
  // The permit list starts with the built-in LAN_PERMIT_CIDRS, and the extra CIDRs are appended
  // after them. All of them are parsed before the firewall is called.
  firewall::KillswitchSettings settings{parse_relay_ips(args.relay_ips), args.tun_interface,
                                        {firewall::LAN_PERMIT_CIDRS.begin(), firewall::LAN_PERMIT_CIDRS.end()}};
  for (const std::string& text : args.extra_lan_cidr) settings.permit_list.push_back(parse_extra_lan_cidr(text));

  KLOG_INFO(TARGET, "killswitch enable: opening WFP engine", log::field("relays", settings.relays.size()),
            log::field("tun", optional_text(args.tun_interface)),
            log::field("extra_cidrs", args.extra_lan_cidr.size()));
  firewall::enable_killswitch(settings, TARGET);
  KLOG_INFO(TARGET, "killswitch: enabled (filters survive kelvo-cli exit; cleared on reboot)",
            log::field("relays", settings.relays.size()));
  kelvo::out(fmt::format(
      "killswitch enabled: {} relay permit(s), {} LAN cidr(s), tun={}, AleAuthConnectV4+V6 block-all installed "
      "(covers ICMP)\n",
      settings.relays.size(), settings.permit_list.size(), args.tun_interface.value_or("(none)")));
}

// Reports ON whenever at least one filter is counted, and OFF only at zero.
void killswitch_status() {
  const std::size_t installed = firewall::killswitch_filter_count();
  if (installed > 0) {
    kelvo::out(fmt::format("killswitch: ON ({} filter(s) installed)\n", installed));
  } else {
    kelvo::out("killswitch: OFF (no filters owned by kelvovpn provider)\n");
  }
}

void killswitch_disable() {
  const std::size_t removed = firewall::disable_killswitch(TARGET);
  KLOG_INFO(TARGET, "killswitch: disabled", log::field("removed", removed));
  kelvo::out(fmt::format("killswitch disabled: removed {} filter(s)\n", removed));
}

}  // namespace killswitch_cmd

// Any alternative that is neither enable nor disable is handled as status.
void run_killswitch(KillswitchCmd cmd) {
  if (const auto* enable = std::get_if<KillswitchEnable>(&cmd)) {
    killswitch_cmd::killswitch_enable(enable->args);
  } else if (std::holds_alternative<KillswitchDisable>(cmd)) {
    killswitch_cmd::killswitch_disable();
  } else {
    killswitch_cmd::killswitch_status();
  }
}

}  // namespace kelvo::cli
