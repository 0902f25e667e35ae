// Whatever nftables prints where the engine reads a listing of the tables or
// of its table: the readers take only what is there, and a generation they
// read is one whose mark stands in the listing as the engine writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "kelvo/common/text.hpp"
#include "kelvo/wfp/nft_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::wfp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lists_engine_table(text);
  const auto generation = listed_generation(text);
  if (generation && text.find(fmt::format("comment \"kelvo-wfp generation {}\"", *generation)) == text.npos) {
    std::abort();
  }
  for (const auto& line : listed_lines(text)) {
    if (line.find('\n') != line.npos || kelvo::trim_white_space(line).empty()) std::abort();
  }
  return 0;
}
