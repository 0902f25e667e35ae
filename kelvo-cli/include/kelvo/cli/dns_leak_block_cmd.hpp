// `dns-leak-block`: filters that block outbound IPv4 DNS (UDP and TCP to port
// 53) on the named underlay interfaces.
#pragma once

#include "kelvo/cli/cli.hpp"

namespace kelvo::cli {

void run_dns_leak_block(DnsLeakBlockCmd cmd);

namespace dns_leak_block_cmd {
void dns_leak_block_enable(const EnableArgs& args);
void dns_leak_block_disable();
}  // namespace dns_leak_block_cmd

}  // namespace kelvo::cli
