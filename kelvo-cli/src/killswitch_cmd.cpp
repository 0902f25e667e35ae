#include "kelvo/cli/killswitch_cmd.hpp"

#include <fmt/format.h>

#include "kelvo/cli/wfp_base.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::cli {

namespace killswitch_cmd {

namespace {

constexpr std::string_view TARGET = "kelvo_cli::killswitch_cmd::imp";

const wfp_base::Identities IDENTITIES{
    wfp_base::KILLSWITCH_PROVIDER_KEY, u"kelvovpn",          u"kelvoVPN kill-switch provider",
    wfp_base::KILLSWITCH_SUBLAYER_KEY, u"kelvovpn sublayer", u"kelvoVPN kill-switch sublayer"};

constexpr std::uint8_t PERMIT_WEIGHT = 15;
constexpr std::uint8_t BLOCK_WEIGHT = 1;

// The two layers, with the names display names and error contexts give them.
struct Layer {
  wfp::Guid key;
  std::string_view name;
};
constexpr Layer CONNECT_V4{wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, "ConnectV4"};
constexpr Layer CONNECT_V6{wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, "ConnectV6"};

std::uint32_t host_order(const std::array<std::uint8_t, 4>& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

// The address as written; only the mask says which bits count.
wfp::V4AddrAndMask addr_and_mask(const LanCidr& row) {
  return {host_order(row.address), row.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - row.prefix)};
}

wfp::FilterCondition remote_address(const wfp::V4AddrAndMask& value) {
  wfp::FilterCondition c;
  c.field_key = wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS;
  c.match_type = wfp::FWP_MATCH_EQUAL;
  c.condition_value.type = wfp::FWP_V4_ADDR_MASK;
  c.condition_value.v4_addr_mask = &value;
  return c;
}

void add(const wfp_base::EngineSession& session, std::string_view name, std::u16string description,
         const Layer& layer, std::uint8_t weight, std::vector<wfp::FilterCondition> conditions,
         wfp::ActionType action, std::string_view context) {
  wfp_base::add_filter(
      session, IDENTITIES,
      {utf16_from_utf8(name), std::move(description), layer.key, weight, std::move(conditions), action}, context);
}

Error address_error(std::string message) {
  return Error::from_chain({std::move(message), std::string(INVALID_IPV4_ADDR)});
}

// An optional text as the log shows it: None, or Some with the quoted text.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", log::debug_quote(*text)) : "None";
}

}  // namespace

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
  const auto relays = parse_relay_ips(args.relay_ips);
  std::vector<LanCidr> permit_list(LAN_PERMIT_CIDRS.begin(), LAN_PERMIT_CIDRS.end());
  for (const std::string& text : args.extra_lan_cidr) permit_list.push_back(parse_extra_lan_cidr(text));

  KLOG_INFO(TARGET, "killswitch enable: opening WFP engine", log::field("relays", relays.size()),
            log::field("tun", optional_text(args.tun_interface)),
            log::field("extra_cidrs", args.extra_lan_cidr.size()));
  wfp_base::EngineSession session;

  // A prior run's filters go in the same transaction as the new ones come.
  const std::size_t stale = wfp_base::remove_owned_filters(session, IDENTITIES.provider_key, TARGET);
  if (stale > 0) KLOG_INFO(TARGET, "removed stale filters from prior run", log::field("count", stale));
  session.add_identities(IDENTITIES);

  // Permit the tunnel interface, when its alias resolves.
  if (args.tun_interface) {
    const std::string& alias = *args.tun_interface;
    auto lookup = wfp_base::local_interface_condition(alias);
    if (const auto* tun = std::get_if<wfp_base::LocalInterface>(&lookup)) {
      for (const Layer& layer : {CONNECT_V4, CONNECT_V6}) {
        add(session, fmt::format("kelvoVPN Permit {} ({})", alias, layer.name),
            u"Permit traffic via the kelvoVPN tunnel interface", layer, PERMIT_WEIGHT, {tun->condition()},
            wfp::FWP_ACTION_PERMIT, fmt::format("add permit-tun ({})", layer.name));
      }
      KLOG_INFO(TARGET, "killswitch: permit-tun filters installed", log::text("tun", alias));
    } else {
      KLOG_WARN(TARGET,
                fmt::format("killswitch: tun interface alias did not resolve ({}); skipping permit-tun (in-tunnel "
                            "traffic will be blocked until killswitch is re-enabled with the tunnel up)",
                            std::get<Error>(lookup).message()),
                log::text("tun", alias));
    }
  }

  // Permit each relay.
  for (const auto& relay : relays) {
    const wfp::V4AddrAndMask host{host_order(relay.to_bytes()), 0xFFFFFFFF};
    add(session, fmt::format("kelvoVPN Permit Relay {}", relay.to_string()), u"Permit outbound to a kelvoVPN relay",
        CONNECT_V4, PERMIT_WEIGHT, {remote_address(host)}, wfp::FWP_ACTION_PERMIT,
        fmt::format("add permit-relay {}", relay.to_string()));
  }

  // Permit the LAN rows (alternatives of one filter), then block the rest.
  std::vector<wfp::V4AddrAndMask> rows;
  for (const LanCidr& row : permit_list) rows.push_back(addr_and_mask(row));
  std::vector<wfp::FilterCondition> lan;
  for (const auto& row : rows) lan.push_back(remote_address(row));
  add(session, "kelvoVPN Permit LAN", u"Permit outbound to LAN / loopback / multicast", CONNECT_V4, PERMIT_WEIGHT,
      std::move(lan), wfp::FWP_ACTION_PERMIT, "add permit-lan-v4");
  add(session, "kelvoVPN Block All Outbound v4", u"Catch-all: block any outbound IPv4 not matched by a permit filter",
      CONNECT_V4, BLOCK_WEIGHT, {}, wfp::FWP_ACTION_BLOCK, "add block-all-v4");
  add(session, "kelvoVPN Block All Outbound v6", u"Block any outbound IPv6", CONNECT_V6, BLOCK_WEIGHT, {},
      wfp::FWP_ACTION_BLOCK, "add block-all-v6");

  session.commit();
  KLOG_INFO(TARGET, "killswitch: enabled (filters survive kelvo-cli exit; cleared on reboot)",
            log::field("relays", relays.size()));
  kelvo::out(fmt::format(
      "killswitch enabled: {} relay permit(s), {} LAN cidr(s), tun={}, AleAuthConnectV4+V6 block-all installed "
      "(covers ICMP)\n",
      relays.size(), permit_list.size(), args.tun_interface.value_or("(none)")));
}

void killswitch_status() {
  std::size_t installed = 0;
  {
    // Read only: the transaction is aborted as the session ends.
    wfp_base::EngineSession session;
    installed = wfp_base::owned_filter_ids(session, IDENTITIES.provider_key).size();
  }
  if (installed > 0) {
    kelvo::out(fmt::format("killswitch: ON ({} filter(s) installed)\n", installed));
  } else {
    kelvo::out("killswitch: OFF (no filters owned by kelvovpn provider)\n");
  }
}

void killswitch_disable() {
  wfp_base::EngineSession session;
  const std::size_t removed = wfp_base::remove_owned_filters(session, IDENTITIES.provider_key, TARGET);
  session.commit();
  KLOG_INFO(TARGET, "killswitch: disabled", log::field("removed", removed));
  kelvo::out(fmt::format("killswitch disabled: removed {} filter(s)\n", removed));
}

}  // namespace killswitch_cmd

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
