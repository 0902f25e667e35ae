#pragma once

#include "kelvo/cli/cli.hpp"

namespace kelvo::cli {
void run_dns_leak_block(DnsLeakBlockCmd cmd);
}  // namespace kelvo::cli
