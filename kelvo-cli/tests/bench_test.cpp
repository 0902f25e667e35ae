/*
 * Checks the bench command's report in two ways: by calling cmd_bench in-process and by running
 * the program with typed options. Also checks the fixed-point number forms that format_fixed
 * gives, and that a payload size no allocation can hold exits with status 1 after the header.
 */
#include "kelvo/cli/bench.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "run_cli.hpp"

namespace kelvo::cli {
namespace {

// Only standard output is captured; anything cmd_bench throws passes on to the test.
std::string run_bench(std::uint32_t rounds, std::size_t size) {
  ::testing::internal::CaptureStdout();
  cmd_bench(rounds, size);
  return ::testing::internal::GetCapturedStdout();
}

// Through the program, with the options as the user types them.
std::string run_bench_program(std::uint32_t rounds, std::size_t size) {
  const auto r = kelvo::testing::run_cli({"bench", "--rounds", std::to_string(rounds), "-s", std::to_string(size)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(Bench, ReportLines) {
  struct Case {
    std::uint32_t rounds;
    std::size_t size;
    std::string rate;  // what every rate must read
  };
  const Case cases[] = {
      {3, 300, "[0-9]+"},
      {0, 1400, "(NaN|0)"},  // 0 bytes over the measured time, NaN when that time is zero
      {5, 0, "0"},
  };
  for (const auto& c : cases) {
    const std::string ms = "[0-9]+\\.[0-9]ms total, " + c.rate + " MB/s\n";
    const std::regex expected("kelvoProtocol v2\\.0 Benchmark\n  Rounds: " + std::to_string(c.rounds) +
                              "\n  Payload: " + std::to_string(c.size) + " bytes\n\n" +
                              "  Obfuscation \\(3-layer\\): " + ms +
                              "  E2E encrypt \\(ChaCha20\\):  " + ms +
                              "  Combined \\(E2E \\+ obf\\):    " + ms + "\nDone\\.\n");
    // Both paths must give text of the same shape, so the command itself and the program's option
    // parsing are covered by each row.
    for (auto run : {run_bench, run_bench_program}) {
      const std::string out = run(c.rounds, c.size);
      EXPECT_TRUE(std::regex_match(out, expected)) << out;
    }
  }
}

TEST(Bench, ASizeNoMemoryHoldsIsAnError) {
  // 18446744073709551615 is the largest 64-bit value, which still parses. The header is printed
  // before the allocation fails, and the error text goes to standard error.
  const auto r = kelvo::testing::run_cli({"bench", "--rounds", "1", "--size", "18446744073709551615"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kelvoProtocol v2.0 Benchmark\n  Rounds: 1\n  Payload: 18446744073709551615 bytes\n\n");
  EXPECT_EQ(r.err, "Error: Cannot allocate memory (os error 12)\n");
}

TEST(Bench, NumberForms) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0, "NaN"},
      {std::numeric_limits<double>::infinity(), 0, "inf"},
      {0.0, 0, "0"},
      {12.34, 1, "12.3"},
      {1234.5678, 0, "1235"},
      {0.04, 1, "0.0"},
  };
  // 1234.5678 with no decimals rounds to "1235" and 0.04 with one gives "0.0"; NaN and infinity
  // come out as words.
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text);
}

}  // namespace
}  // namespace kelvo::cli
