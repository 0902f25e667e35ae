#include "kelvo/cli/probe.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

boost::asio::awaitable<void> cmd_probe(std::string, std::uint64_t) {
  throw Error("`probe` is not built yet");
  co_return;
}

}  // namespace kelvo::cli
