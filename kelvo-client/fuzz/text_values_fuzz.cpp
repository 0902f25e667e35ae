// The small parsers of text from the command line and from records: the
// certificate pin, the server key, the socket address and the
// --backend-resolve pins (one entry a line). Each gives a value or one error;
// a socket address, written back in its standard form, parses the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/client/wg_values.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/transport/tls_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)kelvo::transport::parse_cert_hash(text);
  } catch (const kelvo::Error&) {
  }
  try {
    (void)kelvo::client::parse_server_public_key(text);
  } catch (const kelvo::Error&) {
  }
  if (auto addr = kelvo::try_parse_socket_addr(text)) {
    if (kelvo::try_parse_socket_addr(kelvo::format_socket_addr(*addr)) != addr) std::abort();
  }
  std::vector<std::string> entries;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    entries.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  try {
    if (kelvo::client::parse_backend_resolve(entries).size() != entries.size()) std::abort();
  } catch (const kelvo::Error&) {
  }
  return 0;
}
