// Runs a program to its end and keeps what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvo::test_support {

struct ProcessResult {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// `argv[0]` is looked up on the program search path. `env` entries are added
// to, or replace, the caller's own environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace kelvo::test_support
