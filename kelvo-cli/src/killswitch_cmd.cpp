#include "kelvo/cli/killswitch_cmd.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

void run_killswitch(KillswitchCmd) {
  throw Error("`killswitch` is not built yet");
}

}  // namespace kelvo::cli
