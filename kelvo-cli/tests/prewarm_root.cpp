// `wg-prewarm` through the real binary, and its handler in this process. Each
// test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvo/cli/prewarm.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/process.hpp"
#include "run_cli.hpp"

namespace {

using kelvo::test_support::run_process;

// Matches a UTC timestamp with six fractional digits and a trailing Z. Both line patterns below
// start with it, followed by two spaces and the level, so a line in any other form fails the full
// match.
const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
// The line logged before the adapter is created. The trailing dots are escaped so that they match
// literally.
const std::regex START_LINE(
    STAMP + R"(  INFO kelvo_cli::wg_cmd: WG-mode prewarm: loading wintun driver via throwaway adapter create\.\.\.)");
// Three capture groups: the adapter name (\S* also allows an empty one), then create_ms and
// total_ms in milliseconds. The tests compare group 1 with the expected name and group 2 with
// group 3.
const std::regex CREATED_LINE(STAMP +
                              R"(  INFO kelvo_cli::wg_cmd: WG-mode prewarm: driver loaded, adapter created )"
                              R"(\(will be destroyed on exit\) name=(\S*) create_ms=(\d+) total_ms=(\d+))");

// getline drops each newline, so "a\nb\n" yields two entries and an empty text yields none. Every
// size check on output in this file counts lines this way.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The binary with an empty filter variable, so that its lines are those of the default filter.
kelvo::testing::RunResult prewarm(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  // The subcommand comes first and the caller's flags follow it. Any prefix, such as a setpriv
  // command, is placed in front of the binary by run_cli.
  std::vector<std::string> argv{"wg-prewarm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kelvo::testing::run_cli(argv, {{"KELVO_LOG", ""}}, prefix);
}

// `ip link show dev` exits with status 0 only when a link of that name exists in the current
// network namespace.
bool adapter_exists(const std::string& name) {
  return run_process({"ip", "link", "show", "dev", name}).status == 0;
}

// One line per link. Comparing the whole listing before and after a run catches a leftover adapter
// whatever its name.
std::string all_links() { return run_process({"ip", "-o", "link", "show"}).out; }

// The process id separates runs and the tag separates tests: pid 4321 with tag "row" gives
// "kvp4321row", letters and digits only.
std::string unique_name(const char* tag) { return fmt::format("kvp{}{}", ::getpid(), tag); }

TEST(WgPrewarm, WithoutNetAdminFailsWithTheContextAfterTheStartLine) {
  kelvo::test_support::NetnsScope netns;
  std::string name = unique_name("cap");
  // setpriv clears the inheritable set and drops net_admin from the bounding set, so the binary
  // cannot gain the capability. The tun creation then fails with "Operation not permitted" after
  // the start line is out.
  auto r = prewarm({"--wg-tun-name", name}, {"setpriv", "--inh-caps=-all", "--bounding-set=-net_admin", "--"});
  EXPECT_EQ(r.status, 1);
  auto out = lines(r.out);
  // Exactly one line on stdout: the start line is logged before the creation attempt, and the
  // error chain goes to stderr.
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(out[0], START_LINE)) << out[0];
  EXPECT_EQ(r.err,
            "Error: prewarm tun creation (need admin / CAP_NET_ADMIN)\n\nCaused by:\n"
            "    Operation not permitted (os error 1)\n");
  EXPECT_FALSE(adapter_exists(name));
}

TEST(WgPrewarm, RunsInARowSucceedWithTheirTwoLines) {
  kelvo::test_support::NetnsScope netns;
  const std::string name = unique_name("row");
  const std::string links_before = all_links();
  struct Case {
    std::vector<std::string> args;
    std::string name;  // a pattern
  };
  // The same name twice shows that the first run removed its adapter, so the second can create it
  // again. An empty name yields a generated name of the form tun followed by digits.
  const Case cases[] = {
      {{"--wg-tun-name", name}, name},
      {{"--wg-tun-name", name}, name},
      {{"--wg-tun-name", ""}, "tun[0-9]+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = prewarm(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(out[0], START_LINE)) << out[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out[1], m, CREATED_LINE)) << out[1];
    // For the named cases the name itself is used as the regex. That is exact only because
    // unique_name produces no regex metacharacters.
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.name))) << m[1];
    // create_ms is a part of total_ms, so it must not exceed it.
    EXPECT_LE(std::stoull(m[2].str()), std::stoull(m[3].str()));
    // Checked inside the loop, so every run must leave the link list as it was, not only the last
    // one.
    EXPECT_EQ(all_links(), links_before);
  }
}

TEST(WgPrewarm, AdapterIsGoneWhenTheHandlerReturns) {
  kelvo::test_support::NetnsScope netns;
  // The handler logs through the global logger, which is installed here with an empty filter
  // string at Info. The two captured lines are then the same two that the binary prints.
  kelvo::log::install(kelvo::log::Filter::build("", kelvo::log::Level::Info, nullptr), false);
  kelvo::Runtime runtime(2);
  const std::string name = unique_name("ret");
  testing::internal::CaptureStdout();
  auto handler = [&]() -> boost::asio::awaitable<bool> {
    co_await kelvo::cli::cmd_wg_prewarm(name);
    co_return true;
  };
  // block_on returns only once the coroutine has finished, so the check below sees the state after
  // the handler returned.
  runtime.block_on(handler());
  EXPECT_FALSE(adapter_exists(name));
  auto out = lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[1], m, CREATED_LINE)) << out[1];
  // The name comes from the adapter itself, so it existed during the run.
  EXPECT_EQ(m[1].str(), name);
}

}  // namespace
