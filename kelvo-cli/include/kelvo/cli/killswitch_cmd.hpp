#pragma once

#include "kelvo/cli/cli.hpp"

namespace kelvo::cli {
void run_killswitch(KillswitchCmd cmd);
}  // namespace kelvo::cli
