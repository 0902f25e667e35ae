// The log output of the real binary, seen through a pipe as the desktop
// application sees it. `wg-prewarm` is the command that logs without a relay.
#include <gtest/gtest.h>

#include <regex>

#include "kelvo/test_support/netns.hpp"
#include "run_cli.hpp"

namespace {

using kelvo::testing::run_cli;

TEST(LogOutput, LineFormFilterAndNoColourThroughAPipe) {
  kelvo::test_support::NetnsScope netns;
  const std::regex line(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)  INFO kelvo_cli::wg_cmd: WG-mode prewarm: [^\n\x1b]+\n)");
  struct Case {
    std::string filter;
    std::vector<std::string> extra;
  };
  // A bare level in the variable does not lower the program's own level; a
  // directive for other targets leaves these lines alone.
  const Case cases[] = {{"", {}}, {"warn", {}}, {"error", {"-v"}}, {"kelvo_client=debug", {}}, {"off", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("KELVO_LOG=" + c.filter);
    std::vector<std::string> args{"wg-prewarm", "--wg-tun-name", "kvlog0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_cli(args, {{"KELVO_LOG", c.filter}, {"TERM", "xterm-256color"}, {"CLICOLOR_FORCE", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    auto begin = std::sregex_iterator(r.out.begin(), r.out.end(), line);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << r.out;
  }
}

TEST(LogOutput, ColourOnATerminal) {
  kelvo::test_support::NetnsScope netns;
  // script(1) gives the program a terminal as its standard output.
  auto r = kelvo::test_support::run_process(
      {"script", "-qec", std::string(KELVO_CLI_BIN) + " wg-prewarm --wg-tun-name kvlog2", "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WG-mode prewarm: driver loaded"), std::string::npos) << r.out;
}

TEST(LogOutput, TargetDirectiveSilencesItsOwnTarget) {
  kelvo::test_support::NetnsScope netns;
  auto r = run_cli({"wg-prewarm", "--wg-tun-name", "kvlog1"}, {{"KELVO_LOG", "kelvo_cli::wg_cmd=warn"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
