/*
 * Checks the Windows rules against a reference splitter. First, split_windows_command_line is held
 * to well-known splitting cases. Then every quoted argument is placed between two others and must
 * split back into exactly itself. The path tests run each case in the Windows style, and the
 * extension test also runs it in the Posix style, where only '/' separates.
 */
#include "kelvo/process/windows_rules.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvo/test_support/windows_command_line.hpp"

namespace kelvo::process {
namespace {

using test_support::split_windows_command_line;

// The splitting that the quoting must survive, on the cases the rule is
// usually documented with.
TEST(WindowsCommandLine, SplitsTheDocumentedCases) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // Backslashes matter only before a quote. Inside a quoted run, a doubled quote gives a literal
  // quote and the run goes on, so a"b"" c d becomes a single argument.
  const std::vector<Case> cases = {
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"(a"b"" c d)", {R"(ab" c d)"}},
      {R"("" x)", {"", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

TEST(WindowsCommandLine, EachArgumentArrivesWhole) {
  struct Case {
    std::string arg;
    std::string when_needed;
    std::string always;
  };
  // The cases show that an apostrophe needs no quoting, and that trailing backslashes are doubled
  // only when a closing quote follows them.
  const std::vector<Case> cases = {
      {"plain", "plain", R"("plain")"},
      {"", R"("")", R"("")"},
      {"two words", R"("two words")", R"("two words")"},
      {"tab\there", "\"tab\there\"", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)", R"("a\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")", R"("C:\Program Files\\")"},
      {R"(C:\dir\)", R"(C:\dir\)", R"("C:\dir\\")"},
      {R"(a\"b)", R"(a\\\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")", R"("a\\b c")"},
      {R"(\\server\share\it's.json)", R"(\\server\share\it's.json)", R"("\\server\share\it's.json")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.when_needed) << c.arg;
    EXPECT_EQ(quote_windows_argument(c.arg, Quoting::Always), c.always) << c.arg;
    for (Quoting q : {Quoting::WhenNeeded, Quoting::Always}) {
      // Putting "first" and "last" around the argument shows that it neither merges with nor
      // swallows its neighbours.
      std::string line = fmt::format("first {} last", quote_windows_argument(c.arg, q));
      EXPECT_EQ(split_windows_command_line(line), (std::vector<std::string>{"first", c.arg, "last"})) << line;
    }
  }
}

TEST(WindowsPaths, AbsoluteNeedsPrefixAndRoot) {
  struct Case {
    std::string path;
    bool absolute;
  };
  const std::vector<Case> cases = {
      {R"(C:\kelvo\setup.exe)", true},
      {"c:/kelvo/setup.exe", true},
      {R"(C:setup.exe)", false},  // a drive without a root is relative to that drive
      {R"(C:)", false},
      {R"(\kelvo\setup.exe)", false},  // a root without a drive
      {"/kelvo/setup.exe", false},
      {R"(kelvo\setup.exe)", false},
      {"", false},
      {R"(\\server\share\setup.exe)", true},
      {R"(\\server\share)", true},
      {"//server/share/setup.exe", true},
      {R"(\\server)", false},
      {R"(\\server\)", false},
      {R"(\\?\C:\kelvo\setup.exe)", true},
      {R"(\\?\UNC\server\share\setup.exe)", true},
      {R"(\\?\Volume{1}\setup.exe)", true},
      {R"(\\.\pipe\kelvo)", true},
      {"1:/setup.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_absolute(c.path, PathStyle::Windows), c.absolute) << c.path;
  }
  // In the Posix style only a leading '/' makes a path absolute, so a drive letter means nothing
  // there.
  EXPECT_TRUE(path_is_absolute("/tmp/setup.exe", PathStyle::Posix));
  EXPECT_FALSE(path_is_absolute(R"(C:\setup.exe)", PathStyle::Posix));
  EXPECT_FALSE(path_is_absolute("tmp/setup.exe", PathStyle::Posix));
}

TEST(WindowsPaths, ExtensionOfTheFileName) {
  struct Case {
    std::string path;
    std::optional<std::string> windows;
    std::optional<std::string> posix;
  };
  // In the Posix style a whole C:\... string can be one file name, so C:\kelvo.d\setup gives
  // d\setup. In the Windows style, \\?\C:\a.exe\. keeps "." as its name and has no extension. In
  // the Posix style the same path ends in a dot and gives an empty one.
  const std::vector<Case> cases = {
      {R"(C:\kelvo\setup.exe)", "exe", "exe"},  // a Posix name may hold "\"
      {R"(C:\kelvo\setup.EXE)", "EXE", "EXE"},
      {"/tmp/setup.tar.gz", "gz", "gz"},
      {"/tmp/setup", std::nullopt, std::nullopt},
      {"/tmp/.exe", std::nullopt, std::nullopt},
      {"/tmp/setup.", "", ""},
      {"/tmp/setup.exe/", "exe", "exe"},
      {"/tmp/setup.exe/.", "exe", "exe"},
      {"/tmp/..", std::nullopt, std::nullopt},
      {R"(C:\kelvo.d\setup)", std::nullopt, "d\\setup"},
      {R"(C:setup.exe)", "exe", "exe"},
      {R"(C:)", std::nullopt, std::nullopt},
      {R"(\\server\share.exe)", std::nullopt, "exe"},  // the share is the prefix, not a file name
      {R"(\\?\C:\a/b.exe)", "exe", "exe"},
      {R"(\\?\C:\a.exe\.)", std::nullopt, ""},  // verbatim paths keep "." as it is
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Copies the view into an owning string so it can be compared with the expected
    // optional<string>.
    auto opt = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    EXPECT_EQ(opt(path_extension(c.path, PathStyle::Windows)), c.windows) << c.path;
    EXPECT_EQ(opt(path_extension(c.path, PathStyle::Posix)), c.posix) << c.path;
  }
}

}  // namespace
}  // namespace kelvo::process
