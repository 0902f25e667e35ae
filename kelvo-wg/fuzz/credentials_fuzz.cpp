// Arbitrary bytes as the server's WireGuard credentials payload: the record's
// reader, then the decoding of its keys into the run's tunnel. Each step
// either fails with an error or gives a record that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvo/client/wg_credentials.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/common/json_write.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/wg/run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvo::Runtime runtime(1);  // the tunnel's lock lives on a worker
  using kelvo::client::WgCredentialsPayload;
  try {
    auto creds = kelvo::json::read<WgCredentialsPayload>(std::span<const std::uint8_t>(data, size));
    if (kelvo::json::read<WgCredentialsPayload>(kelvo::json::to_json(creds)) != creds) std::abort();
    (void)kelvo::wg::tunnel_from_credentials(creds);
  } catch (const kelvo::Error&) {
  }
  return 0;
}
