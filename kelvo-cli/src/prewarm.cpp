#include "kelvo/cli/prewarm.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

boost::asio::awaitable<void> cmd_wg_prewarm(std::string) {
  throw Error("`wg-prewarm` is not built yet");
  co_return;
}

}  // namespace kelvo::cli
