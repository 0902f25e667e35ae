#include "kelvo/cli/bench.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

void cmd_bench(std::uint32_t, std::size_t) {
  throw Error("`bench` is not built yet");
}

}  // namespace kelvo::cli
