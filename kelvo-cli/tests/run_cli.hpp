// Runs the built kelvo-cli as a user would and collects what it writes.
#pragma once

#include "kelvo/test_support/process.hpp"

namespace kelvo::testing {

using RunResult = test_support::ProcessResult;

// `prefix` is run in front of the binary (e.g. {"setpriv", "--inh-caps=-all"}).
inline RunResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(KELVO_CLI_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, env);
}

}  // namespace kelvo::testing
