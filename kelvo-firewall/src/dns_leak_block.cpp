/*
 * Builds the DNS-leak block's filters and installs or removes them under its own provider and
 * sublayer. enable_dns_leak_block opens one engine session, clears the earlier run's filters
 * through replace_owned_filters, resolves each alias to a local-interface condition, hands
 * dns_block_filters' two specs per alias to add_filters, and commits last; an exception before the
 * commit leaves the session uncommitted. disable_dns_leak_block defers to remove_owned_filters,
 * which matches filters by this set's provider key alone.
 */
#include "kelvo/firewall/dns_leak_block.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::firewall {

// The provider key is what counting and removal match this set's filters by.
const wfp::Identities DNS_LEAK_IDENTITIES{DNS_LEAK_PROVIDER_KEY,
                                          u"kelvovpn-dns-leak-block",
                                          u"kelvoVPN DNS leak prevention (always-on)",
                                          DNS_LEAK_SUBLAYER_KEY,
                                          u"kelvovpn dns-leak-block sublayer",
                                          u"kelvoVPN DNS leak prevention sublayer"};

namespace {

// One weight for both blocks, within this set's own sublayer rather than the kill switch's.
constexpr std::uint8_t BLOCK_WEIGHT = 12;
constexpr std::uint16_t DNS_PORT = 53;

struct Protocol {
  std::string_view name;
  std::uint8_t number;
};
// IANA protocol numbers; the array's order puts each alias's UDP filter before its TCP one.
constexpr Protocol PROTOCOLS[] = {{"UDP", 17}, {"TCP", 6}};

}  // namespace

std::vector<FilterSpec> dns_block_filters(const std::string& alias, const wfp::Condition& interface) {
  std::vector<FilterSpec> out;
  for (const Protocol& protocol : PROTOCOLS) {
    // All three conditions must hold (this interface, this protocol, remote port 53), and only on
    // the IPv4 connect layer, so IPv6 DNS is not blocked.
    out.push_back({{utf16_from_utf8(fmt::format("kelvoVPN DNS-block {} {}", alias, protocol.name)),
                    u"Block outbound port 53 on underlay adapter (DNS leak prevention)",
                    wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                    BLOCK_WEIGHT,
                    {interface, {wfp::FWPM_CONDITION_IP_PROTOCOL, protocol.number},
                     {wfp::FWPM_CONDITION_IP_REMOTE_PORT, DNS_PORT}},
                    wfp::FWP_ACTION_BLOCK},
                   fmt::format("add dns-block {} {}", alias, protocol.name)});
  }
  return out;
}

DnsLeakBlockCounts enable_dns_leak_block(std::span<const std::string> aliases, std::string_view log_target) {
  wfp::EngineSession session;
  // A prior run's filters go in the same transaction as the new ones come.
  replace_owned_filters(session, DNS_LEAK_IDENTITIES, log_target);

  DnsLeakBlockCounts counts;
  for (const std::string& alias : aliases) {
    // The lookup holds either a Condition or an Error; on an Error only its message is logged, and
    // the alias is counted as skipped instead of ending the call.
    const auto lookup = wfp::local_interface_condition(alias);
    const auto* interface = std::get_if<wfp::Condition>(&lookup);
    if (!interface) {
      KLOG_WARN(log_target, fmt::format("skip: alias did not resolve ({})", std::get<Error>(lookup).message()),
                log::text("adapter", alias));
      ++counts.skipped;
      continue;
    }
    const auto filters = dns_block_filters(alias, *interface);
    add_filters(session, DNS_LEAK_IDENTITIES, filters);
    // Two per resolved alias, so a repeated one adds two more: c0, kvnosuch0, u1, c0 gives 6
    // installed and 1 skipped.
    counts.installed += filters.size();
  }
  session.commit();
  return counts;
}

std::size_t disable_dns_leak_block(std::string_view log_target) {
  return remove_owned_filters(DNS_LEAK_IDENTITIES, log_target);
}

}  // namespace kelvo::firewall
