#include "kelvo/cli/dns_leak_block_cmd.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

void run_dns_leak_block(DnsLeakBlockCmd) {
  throw Error("`dns-leak-block` is not built yet");
}

}  // namespace kelvo::cli
