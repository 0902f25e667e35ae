// The DNS-leak block's filter set: outbound IPv4 DNS, UDP and TCP to port
// 53, blocked on the named underlay interfaces.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/firewall/filter_set.hpp"

namespace kelvo::firewall {

extern const wfp::Identities DNS_LEAK_IDENTITIES;

// The two blocks of one interface, UDP then TCP: `interface` is its
// local-interface condition, `alias` the name they are shown with.
std::vector<FilterSpec> dns_block_filters(const std::string& alias, const wfp::Condition& interface);

struct DnsLeakBlockCounts {
  std::size_t installed = 0;  // filters added
  std::size_t skipped = 0;    // aliases that did not resolve
};

// In one committed transaction: the filters of an earlier run deleted, then
// dns_block_filters for each alias in order, as given (a repeated one gets
// its filters twice); an alias that does not resolve is skipped with a
// warning. Its events are logged under `log_target`; the first failing step
// ends it with nothing changed.
DnsLeakBlockCounts enable_dns_leak_block(std::span<const std::string> aliases, std::string_view log_target);

// Deletes every filter of the DNS-leak block's; the number found.
std::size_t disable_dns_leak_block(std::string_view log_target);

}  // namespace kelvo::firewall
