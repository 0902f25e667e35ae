#include "kelvo/cli/dns_leak_block_cmd.hpp"

#include <fmt/format.h>

#include "kelvo/cli/wfp_base.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::cli {

namespace dns_leak_block_cmd {

namespace {

constexpr std::string_view TARGET = "kelvo_cli::dns_leak_block_cmd::imp";

const wfp_base::Identities IDENTITIES{wfp_base::DNS_LEAK_PROVIDER_KEY,
                                      u"kelvovpn-dns-leak-block",
                                      u"kelvoVPN DNS leak prevention (always-on)",
                                      wfp_base::DNS_LEAK_SUBLAYER_KEY,
                                      u"kelvovpn dns-leak-block sublayer",
                                      u"kelvoVPN DNS leak prevention sublayer"};

constexpr std::uint8_t BLOCK_WEIGHT = 12;
constexpr std::uint16_t DNS_PORT = 53;

struct Protocol {
  std::string_view name;
  std::uint8_t number;
};
constexpr Protocol PROTOCOLS[] = {{"UDP", 17}, {"TCP", 6}};

}  // namespace

void dns_leak_block_enable(const EnableArgs& args) {
  if (args.underlay_adapters.empty()) throw Error("dns-leak-block enable: --underlay-adapters is empty");
  KLOG_INFO(TARGET, "dns-leak-block enable: opening WFP engine",
            log::field("adapters", args.underlay_adapters.size()));
  wfp_base::EngineSession session;

  // A prior run's filters go in the same transaction as the new ones come.
  const std::size_t stale = wfp_base::remove_owned_filters(session, IDENTITIES.provider_key, TARGET);
  if (stale > 0) KLOG_INFO(TARGET, "removed stale filters from prior run", log::field("count", stale));
  session.add_identities(IDENTITIES);

  // Aliases as given: no trimming, and a repeated one gets its filters twice.
  std::size_t installed = 0;
  std::size_t skipped = 0;
  for (const std::string& alias : args.underlay_adapters) {
    auto lookup = wfp_base::local_interface_condition(alias);
    const auto* adapter = std::get_if<wfp_base::LocalInterface>(&lookup);
    if (!adapter) {
      KLOG_WARN(TARGET, fmt::format("skip: alias did not resolve ({})", std::get<Error>(lookup).message()),
                log::text("adapter", alias));
      ++skipped;
      continue;
    }
    for (const Protocol& protocol : PROTOCOLS) {
      wfp::FilterCondition on_protocol;
      on_protocol.field_key = wfp::FWPM_CONDITION_IP_PROTOCOL;
      on_protocol.condition_value.type = wfp::FWP_UINT8;
      on_protocol.condition_value.uint8 = protocol.number;
      wfp::FilterCondition to_port;
      to_port.field_key = wfp::FWPM_CONDITION_IP_REMOTE_PORT;
      to_port.condition_value.type = wfp::FWP_UINT16;
      to_port.condition_value.uint16 = DNS_PORT;
      wfp_base::add_filter(session, IDENTITIES,
                           {utf16_from_utf8(fmt::format("kelvoVPN DNS-block {} {}", alias, protocol.name)),
                            u"Block outbound port 53 on underlay adapter (DNS leak prevention)",
                            wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                            BLOCK_WEIGHT,
                            {adapter->condition(), on_protocol, to_port},
                            wfp::FWP_ACTION_BLOCK},
                           fmt::format("add dns-block {} {}", alias, protocol.name));
      ++installed;
    }
  }

  session.commit();
  KLOG_INFO(TARGET, "dns-leak-block: enabled", log::field("installed", installed), log::field("skipped", skipped));
  kelvo::out(fmt::format("INSTALLED={} SKIPPED={}\n", installed, skipped));
}

void dns_leak_block_disable() {
  wfp_base::EngineSession session;
  const std::size_t removed = wfp_base::remove_owned_filters(session, IDENTITIES.provider_key, TARGET);
  session.commit();
  KLOG_INFO(TARGET, "dns-leak-block: disabled", log::field("removed", removed));
  kelvo::out(fmt::format("REMOVED={}\n", removed));
}

}  // namespace dns_leak_block_cmd

void run_dns_leak_block(DnsLeakBlockCmd cmd) {
  if (const auto* enable = std::get_if<DnsLeakBlockEnable>(&cmd)) {
    dns_leak_block_cmd::dns_leak_block_enable(enable->args);
  } else {
    dns_leak_block_cmd::dns_leak_block_disable();
  }
}

}  // namespace kelvo::cli
