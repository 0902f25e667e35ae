/*
 * Builds the kill switch's filter specs and installs or removes them under its provider key.
 * enable_killswitch opens one session, clears the earlier run's filters, adds the tunnel permits
 * when the alias resolves, then the relay permits, the single LAN permit and the two catch-all
 * blocks, and commits last; an exception from any addition leaves the session uncommitted.
 * killswitch_filter_count and disable_killswitch only read or delete by the provider key.
 */
#include "kelvo/firewall/killswitch.hpp"

#include <fmt/format.h>

#include <variant>

#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::firewall {

const wfp::Identities KILLSWITCH_IDENTITIES{
    KILLSWITCH_PROVIDER_KEY, u"kelvovpn",          u"kelvoVPN kill-switch provider",
    KILLSWITCH_SUBLAYER_KEY, u"kelvovpn sublayer", u"kelvoVPN kill-switch sublayer"};

namespace {

// 15 over 1: within a sublayer the engine evaluates higher weights first, so a matching permit is
// reached before the catch-all blocks.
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
wfp::Condition remote_address(const LanCidr& row) {
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined in C++; otherwise
  // prefix 12 gives 0xFFFFFFFF << 20 = 0xfff00000.
  const std::uint32_t mask = row.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - row.prefix);
  return {wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS, wfp::V4AddrAndMask{host_order(row.address), mask}};
}

// Gathers the parts into a FilterSpec, taking the layer's key and converting the name to UTF-16.
FilterSpec filter(std::string_view name, std::u16string description, const Layer& layer, std::uint8_t weight,
                  std::vector<wfp::Condition> conditions, wfp::ActionType action, std::string context) {
  return {{utf16_from_utf8(name), std::move(description), layer.key, weight, std::move(conditions), action},
          std::move(context)};
}

}  // namespace

std::vector<FilterSpec> tunnel_permits(const std::string& alias, const wfp::Condition& interface) {
  std::vector<FilterSpec> out;
  // Both permits carry only the interface condition, so any connection through the tunnel matches
  // whatever its address.
  for (const Layer& layer : {CONNECT_V4, CONNECT_V6}) {
    out.push_back(filter(fmt::format("kelvoVPN Permit {} ({})", alias, layer.name),
                         u"Permit traffic via the kelvoVPN tunnel interface", layer, PERMIT_WEIGHT, {interface},
                         wfp::FWP_ACTION_PERMIT, fmt::format("add permit-tun ({})", layer.name)));
  }
  return out;
}

std::vector<FilterSpec> killswitch_filters(std::span<const boost::asio::ip::address_v4> relays,
                                           std::span<const LanCidr> permit_list) {
  std::vector<FilterSpec> out;
  for (const auto& relay : relays) {
    // Each relay is a /32 row built from to_bytes, whose bytes are in network order.
    out.push_back(filter(fmt::format("kelvoVPN Permit Relay {}", relay.to_string()),
                         u"Permit outbound to a kelvoVPN relay", CONNECT_V4, PERMIT_WEIGHT,
                         {remote_address({relay.to_bytes(), 32})}, wfp::FWP_ACTION_PERMIT,
                         fmt::format("add permit-relay {}", relay.to_string())));
  }
  std::vector<wfp::Condition> lan;
  // Every row is a condition on the same remote-address field, which the engine takes as
  // alternatives, so one filter covers them all; an empty permit_list leaves it with no
  // conditions.
  for (const LanCidr& row : permit_list) lan.push_back(remote_address(row));
  out.push_back(filter("kelvoVPN Permit LAN", u"Permit outbound to LAN / loopback / multicast", CONNECT_V4,
                       PERMIT_WEIGHT, std::move(lan), wfp::FWP_ACTION_PERMIT, "add permit-lan-v4"));
  // No conditions and the lowest weight: these act only on what no permit matched.
  out.push_back(filter("kelvoVPN Block All Outbound v4",
                       u"Catch-all: block any outbound IPv4 not matched by a permit filter", CONNECT_V4, BLOCK_WEIGHT,
                       {}, wfp::FWP_ACTION_BLOCK, "add block-all-v4"));
  // The only IPv6 permit is the tunnel's, so IPv6 leaves only through the tunnel interface.
  out.push_back(filter("kelvoVPN Block All Outbound v6", u"Block any outbound IPv6", CONNECT_V6, BLOCK_WEIGHT, {},
                       wfp::FWP_ACTION_BLOCK, "add block-all-v6"));
  return out;
}

void enable_killswitch(const KillswitchSettings& settings, std::string_view log_target) {
  wfp::EngineSession session;
  // A prior run's filters go in the same transaction as the new ones come.
  replace_owned_filters(session, KILLSWITCH_IDENTITIES, log_target);

  // Permit the tunnel interface, when its alias resolves.
  if (settings.tun_interface) {
    const std::string& alias = *settings.tun_interface;
    const auto lookup = wfp::local_interface_condition(alias);
    // Added before killswitch_filters, so the engine lists the tunnel permits first.
    if (const auto* tun = std::get_if<wfp::Condition>(&lookup)) {
      add_filters(session, KILLSWITCH_IDENTITIES, tunnel_permits(alias, *tun));
      KLOG_INFO(log_target, "killswitch: permit-tun filters installed", log::text("tun", alias));
    } else {
      // An unresolved alias is not an error: the rest of the set still goes in, and tunnel traffic
      // falls to the block-all filters.
      KLOG_WARN(log_target,
                fmt::format("killswitch: tun interface alias did not resolve ({}); skipping permit-tun (in-tunnel "
                            "traffic will be blocked until killswitch is re-enabled with the tunnel up)",
                            std::get<Error>(lookup).message()),
                log::text("tun", alias));
    }
  }

  add_filters(session, KILLSWITCH_IDENTITIES, killswitch_filters(settings.relays, settings.permit_list));
  // Until this commit the deletions and additions take no effect; an exception above skips it.
  session.commit();
}

// Read in an aborted transaction, so counting changes nothing.
std::size_t killswitch_filter_count() { return count_owned_filters(KILLSWITCH_IDENTITIES); }

std::size_t disable_killswitch(std::string_view log_target) {
  return remove_owned_filters(KILLSWITCH_IDENTITIES, log_target);
}

}  // namespace kelvo::firewall
