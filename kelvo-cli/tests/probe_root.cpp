// `probe` through the real binary in a network namespace of its own, where
// every address but loopback is unreachable: a TCP connect there fails at
// once, before any wait.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kelvo/test_support/netns.hpp"
#include "run_cli.hpp"

namespace {

using kelvo::testing::run_cli;

TEST(ProbeUnreachable, AnAttemptDoneAtOnceWinsOverAnyLimit) {
  kelvo::test_support::NetnsScope netns;
  const std::string unreachable = "FAILED (connection failed: Network is unreachable (os error 101))";
  for (std::string relay : {"10.0.0.1:443", "[2001:db8::1]:443"}) {
    for (std::string timeout : {"0", "2"}) {
      SCOPED_TRACE(relay + " -t " + timeout);
      auto r = run_cli({"probe", "--relay", relay, "--timeout", timeout});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, fmt::format("Probing relay at {}...\n\n  TLS (TCP):  {}\n  QUIC (UDP): TIMEOUT\n  WSS (TCP):  {}\n\n"
                                   "Done.\n",
                                   relay, unreachable, unreachable));
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
