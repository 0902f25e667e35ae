/*
 * Carries out the dns-leak-block subcommands by passing them to the firewall layer. It logs each
 * result and prints the counts as KEY=VALUE text on standard output. run_dns_leak_block picks
 * enable or disable from the variant.
 */
#include "kelvo/cli/dns_leak_block_cmd.hpp"

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/firewall/dns_leak_block.hpp"

namespace kelvo::cli {

namespace dns_leak_block_cmd {

namespace {

constexpr std::string_view TARGET = "kelvo_cli::dns_leak_block_cmd::imp";

}  // namespace

void dns_leak_block_enable(const EnableArgs& args) {
  // An empty adapter list is refused with an Error before the firewall layer is called.
  if (args.underlay_adapters.empty()) throw Error("dns-leak-block enable: --underlay-adapters is empty");
  KLOG_INFO(TARGET, "dns-leak-block enable: opening WFP engine",
            log::field("adapters", args.underlay_adapters.size()));
  const auto counts = firewall::enable_dns_leak_block(args.underlay_adapters, TARGET);
  KLOG_INFO(TARGET, "dns-leak-block: enabled", log::field("installed", counts.installed),
            log::field("skipped", counts.skipped));
  // Printed on one line, e.g. "INSTALLED=2 SKIPPED=0", so a calling process can parse the counts.
  kelvo::out(fmt::format("INSTALLED={} SKIPPED={}\n", counts.installed, counts.skipped));
}

void dns_leak_block_disable() {
  const std::size_t removed = firewall::disable_dns_leak_block(TARGET);
  KLOG_INFO(TARGET, "dns-leak-block: disabled", log::field("removed", removed));
  kelvo::out(fmt::format("REMOVED={}\n", removed));
}

}  // namespace dns_leak_block_cmd

// Any alternative other than enable is handled as disable.
void run_dns_leak_block(DnsLeakBlockCmd cmd) {
  if (const auto* enable = std::get_if<DnsLeakBlockEnable>(&cmd)) {
    dns_leak_block_cmd::dns_leak_block_enable(enable->args);
  } else {
    dns_leak_block_cmd::dns_leak_block_disable();
  }
}

}  // namespace kelvo::cli
