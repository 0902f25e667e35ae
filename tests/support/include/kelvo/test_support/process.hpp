// Runs a program to its end and keeps what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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

// A program running beside the test, its standard output and error going to
// `log`. Killed (SIGKILL) and reaped when the object ends, if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) const;
  // The exit status (128 + signal when a signal ended it), or none once
  // `limit` has passed with the program still running.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kelvo::test_support
