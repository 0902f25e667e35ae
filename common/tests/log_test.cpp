/*
 * Tests how log lines are formatted, how outside text is quoted, how directive filters decide, and
 * that KLOG macros evaluate their arguments lazily. format_line builds a whole event line from the
 * time, level, target, message and fields. outside_text and outside_quoted escape, redact and
 * bound text. Filter::build turns a directive string and a base level into a filter, whose enabled
 * decides by level and target. Two pieces of state outlive a call: the secrets given to redact and
 * the filter given to install.
 */
#include "kelvo/common/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kelvo::log {
namespace {

TEST(LogLine, FormWithoutColour) {
  // 2026-12-16T08:09:10.000042Z
  std::int64_t t = 1797408550LL * 1'000'000 + 42;
  struct Case {
    Level level;
    std::string expected;
  };
  // Levels are right-aligned to five characters, so INFO and WARN follow the Z with two spaces.
  // field() values appear bare, while text() values are quoted with their inner quotes escaped.
  const Case cases[] = {
      {Level::Info, "2026-12-16T08:09:10.000042Z  INFO kelvo_cli::wg_cmd: up name=kelvo0 ms=7 tag=\"a \\\"b\\\"\"\n"},
      {Level::Warn, "2026-12-16T08:09:10.000042Z  WARN kelvo_cli::wg_cmd: up name=kelvo0 ms=7 tag=\"a \\\"b\\\"\"\n"},
      {Level::Debug, "2026-12-16T08:09:10.000042Z DEBUG kelvo_cli::wg_cmd: up name=kelvo0 ms=7 tag=\"a \\\"b\\\"\"\n"},
      {Level::Error, "2026-12-16T08:09:10.000042Z ERROR kelvo_cli::wg_cmd: up name=kelvo0 ms=7 tag=\"a \\\"b\\\"\"\n"},
      {Level::Trace, "2026-12-16T08:09:10.000042Z TRACE kelvo_cli::wg_cmd: up name=kelvo0 ms=7 tag=\"a \\\"b\\\"\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(t, c.level, "kelvo_cli::wg_cmd", "up",
                          {field("name", "kelvo0"), field("ms", 7), text("tag", "a \"b\"")}, false),
              c.expected);
  }
  // Without a time, a fixed placeholder is printed in its place.
  EXPECT_EQ(format_line(std::nullopt, Level::Info, "t", "m", {field("ok", true)}, false),
            "<unknown time>  INFO t: m ok=true\n");
  std::string coloured = format_line(t, Level::Info, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogLine, DebugQuoting) {
  EXPECT_EQ(debug_quote("a\\b\n\t\x01" "é"), "\"a\\\\b\\n\\t\\u{1}é\"");
  // DEL and the two-byte control 0x9b are escaped too, while the final two-byte character stays
  // raw.
  EXPECT_EQ(debug_quote("\x7f\xc2\x9b" "1m\xc2\xa0"), "\"\\u{7f}\\u{9b}1m\xc2\xa0\"");
}

TEST(LogLine, EveryEventIsOneLine) {
  // Whatever a message or a value holds, nothing can start a line of its own
  // or change the terminal's colours.
  EXPECT_EQ(format_line(std::nullopt, Level::Warn, "t", "failed (x\n2026-01-01T00:00:00.000000Z  INFO t: forged\x1b[0m)",
                        {field("why", "a\rb"), text("q", "c\nd")}, false),
            "<unknown time>  WARN t: failed (x\\n2026-01-01T00:00:00.000000Z  INFO t: forged\\u{1b}[0m) "
            "why=a\\rb q=\"c\\nd\"\n");
}

TEST(OutsideText, EscapedBoundedAndRedacted) {
  // The secret registered here stays in effect for the later outside_text and outside_quoted
  // calls.
  redact("tok-3f9a1c");
  redact("");  // nothing to hide: no effect
  const std::string x511(511, 'x');
  struct Case {
    std::string text;
    std::string shown;
    std::string quoted;
  };
  // Text is cut at 512 bytes. 4 << 20 is 4194304 bytes, so 4193792 are cut. With 511 x's, a
  // two-byte character would straddle the bound, so the cut falls at 511 and all 4 later bytes
  // count as cut. In the last case the 10-byte token becomes the 10-byte <redacted>. The resulting
  // 518 bytes are cut to 512, which keeps <red and cuts 6. outside_quoted puts the cut note after
  // the closing quote.
  const Case cases[] = {
      {"expired token", "expired token", "\"expired token\""},
      {"a\nb\r\x1b[31mc\"\\", "a\\nb\\r\\u{1b}[31mc\"\\", "\"a\\nb\\r\\u{1b}[31mc\\\"\\\\\""},
      {std::string(512, 'x'), std::string(512, 'x'), "\"" + std::string(512, 'x') + "\""},
      {std::string(4 << 20, 'x'), std::string(512, 'x') + "... (4193792 bytes cut)",
       "\"" + std::string(512, 'x') + "\"... (4193792 bytes cut)"},
      // Never cut inside a UTF-8 sequence: é is two bytes, across the bound.
      {x511 + "\xc3\xa9" + "yz", x511 + "... (4 bytes cut)", "\"" + x511 + "\"... (4 bytes cut)"},
      {R"({"token":"tok-3f9a1c","echo":"tok-3f9a1ctok-3f9a1c"})", R"({"token":"<redacted>","echo":"<redacted><redacted>"})",
       R"("{\"token\":\"<redacted>\",\"echo\":\"<redacted><redacted>\"}")"},
      // The token is replaced before the text is cut, so no part of it is left.
      {std::string(508, 'x') + "tok-3f9a1c", std::string(508, 'x') + "<red... (6 bytes cut)",
       "\"" + std::string(508, 'x') + "<red\"... (6 bytes cut)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outside_text(c.text), c.shown) << c.text.substr(0, 40);
    EXPECT_EQ(outside_quoted(c.text), c.quoted) << c.text.substr(0, 40);
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string env;
    Level base;
    Level level;
    std::string target;
    bool enabled;
  };
  // Targets match on whole path segments, so kelvo_client covers kelvo_client::connection but not
  // kelvo_client_extra. A bare target enables trace, and level names are read in any case.
  const Case cases[] = {
      // The program's own level replaces a bare level from the variable.
      {"warn", Level::Info, Level::Info, "kelvo_cli::wg_cmd", true},
      {"trace", Level::Info, Level::Debug, "kelvo_cli::wg_cmd", false},
      {"", Level::Debug, Level::Debug, "x", true},
      // A target directive covers its module path and everything below it.
      {"kelvo_client=debug", Level::Info, Level::Debug, "kelvo_client::connection", true},
      {"kelvo_client=debug", Level::Info, Level::Debug, "kelvo_client", true},
      {"kelvo_client=debug", Level::Info, Level::Debug, "kelvo_cli::wg_cmd", false},
      {"kelvo_client=debug", Level::Info, Level::Debug, "kelvo_client_extra", false},
      // ... and wins in either direction.
      {"kelvo_client=error", Level::Debug, Level::Warn, "kelvo_client::connection", false},
      {"kelvo_client=error", Level::Debug, Level::Debug, "kelvo_cli", true},
      // The most specific target decides.
      {"kelvo_client=off,kelvo_client::connection=trace", Level::Info, Level::Trace, "kelvo_client::connection::x",
       true},
      {"kelvo_client=off,kelvo_client::connection=trace", Level::Info, Level::Error, "kelvo_client::session",
       false},
      // A bare target enables everything for it; numbers name levels.
      {"kelvo_core", Level::Info, Level::Trace, "kelvo_core::crypto", true},
      {"kelvo_core=4", Level::Info, Level::Debug, "kelvo_core", true},
      {"KELVO_CORE=DEBUG", Level::Info, Level::Debug, "KELVO_CORE", true},
      // A span-narrowed directive never applies outside spans.
      {"kelvo_core[conn{id=1}]=trace", Level::Info, Level::Trace, "kelvo_core", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " / " + c.target);
    Filter f = Filter::build(c.env, c.base, nullptr);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
  }
}

// collect, the warning sink given to Filter::build, fills this vector. It is global, so the test
// that reads it clears it first.
std::vector<std::string> g_warnings;
void collect(std::string_view line) { g_warnings.emplace_back(line); }

TEST(LogFilter, BadDirectivesAreSkippedWithAReason) {
  g_warnings.clear();
  // Each bad entry is reported with its text and skipped, while the empty entry between the commas
  // is skipped silently. The valid kelvo=debug after them still takes effect.
  Filter f = Filter::build("a=loud,,b c=info,kelvo=debug", Level::Info, collect);
  EXPECT_EQ(g_warnings, (std::vector<std::string>{
                            "ignoring `a=loud`: error parsing level filter: expected one of \"off\", \"error\", "
                            "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5",
                            "ignoring `b c=info`: invalid filter directive",
                        }));
  EXPECT_TRUE(f.enabled(Level::Debug, "kelvo::x"));
}

TEST(LogFilter, ArgumentsAreNotEvaluatedWhenFiltered) {
  // install sets the filter that the KLOG macros consult, here info from the base level. It is
  // given false as the second argument, and the captured line below is matched without colour
  // codes.
  install(Filter::build("", Level::Info, nullptr), false);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  // A level that is filtered out does not evaluate its arguments, so the counter stays at 0.
  KLOG_DEBUG("kelvo_test", expensive());
  EXPECT_EQ(evaluated, 0);
  testing::internal::CaptureStdout();
  // An enabled event evaluates each argument once and writes its line to standard output.
  KLOG_INFO("kelvo_test", expensive(), field("n", 1));
  std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kelvo_test: x n=1\n)")))
      << line;
}

}  // namespace
}  // namespace kelvo::log
