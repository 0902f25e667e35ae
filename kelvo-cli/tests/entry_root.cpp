// The program's start under a process limit that leaves too few threads
// for its runtime (as a user other than root: root is not held to it).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "run_cli.hpp"

namespace {

using kelvo::testing::run_cli;

TEST(ProgramEntry, TooFewThreadsForTheRuntimeEndWith101) {
  // With one thread allowed no worker starts; with two, the first does and
  // the second does not, which must not take the program down otherwise.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "the runtime has one worker on this machine";
  for (int limit : {1, 2}) {
    SCOPED_TRACE(fmt::format("threads allowed: {}", limit));
    // In a build with the address sanitizer, its leak check at the end
    // needs a thread of its own, which the limit does not leave.
    auto r = run_cli({"bench", "-r", "0"}, {{"ASAN_OPTIONS", "detect_leaks=0"}},
                     {"prlimit", fmt::format("--nproc={0}:{0}", limit), "setpriv", "--reuid=65534", "--regid=65534",
                      "--clear-groups", "--"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Failed building the Runtime: ", 0), 0u) << r.err;
  }
}

}  // namespace
