// The firewall commands' fixture: the namespaces, listeners and probes of
// kelvo/test_support/firewall_net.hpp, with kelvo-cli run in the client
// namespace and what it prints read as a user sees it.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvo/test_support/firewall_net.hpp"
#include "kelvo/test_support/process.hpp"
#include "run_cli.hpp"

namespace kelvo::testing {

using test_support::all_probes;
using test_support::joined;
using test_support::OpenFlows;
using test_support::ProcessResult;
using test_support::Probe;
using test_support::run_process;
using test_support::Traffic;

// Log lines without their time stamps; other lines as they are.
inline std::vector<std::string> shown_lines(const std::string& out) {
  static const std::regex STAMPED(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*))");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    lines.push_back(std::regex_match(line, m, STAMPED) ? m[1].str() : line);
  }
  return lines;
}

class FirewallNet : public test_support::FirewallNamespaces {
 protected:
  // kelvo-cli in the client namespace, with the default log filter.
  static RunResult cli(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    return run_cli(args, {{"KELVO_LOG", ""}}, prefix);
  }
  static RunResult cli_ok(const std::vector<std::string>& args) {
    RunResult r = cli(args);
    EXPECT_EQ(r.status, 0) << fmt::format("{}\n{}{}", fmt::join(args, " "), r.out, r.err);
    EXPECT_EQ(r.err, "");
    return r;
  }
  // The last line a command printed: its summary.
  static std::string summary(const RunResult& r) {
    const auto lines = shown_lines(r.out);
    return lines.empty() ? "" : lines.back();
  }
};

}  // namespace kelvo::testing
