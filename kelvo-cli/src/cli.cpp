#include "kelvo/cli/cli.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvo::cli {

ParseOutcome parse_args(const std::vector<std::string>& args) {
  (void)args;
  return ParseExit{2, "error: the command line is not built yet\n", true};
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    std::fflush(stdout);
    std::exit(exit->status);
  }
  return std::get<Cli>(std::move(outcome));
}

}  // namespace kelvo::cli
