#include "kelvo/cli/wg_cmd.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

boost::asio::awaitable<void> cmd_wg(WgArgs) {
  throw Error("`wg` is not built yet");
  co_return;
}

}  // namespace kelvo::cli
