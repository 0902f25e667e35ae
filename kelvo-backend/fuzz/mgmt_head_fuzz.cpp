// Response heads as a management endpoint might send them: the terminator
// search, the status code and the Content-Length must take any bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  auto end = kelvo::backend::find_header_end(input);
  if (end && *end > size - 4) __builtin_trap();
  std::string_view head(reinterpret_cast<const char*>(data), end ? *end : size);
  try {
    kelvo::backend::parse_status_code(head);
  } catch (const kelvo::Error&) {
  }
  kelvo::backend::parse_content_length(head);
  return 0;
}
