/*
 * Checks how an Error chain of message and causes is printed as a report or as a single line, and
 * how with_context wraps thrown errors.
 */
#include "kelvo/common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelvo {
namespace {

TEST(ErrorReport, FormsByNumberOfCauses) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  // One cause is printed bare, and two or more are numbered from 0; extra lines of a cause are
  // indented under its text.
  const Case cases[] = {
      {{"top"}, "Error: top\n"},
      {{"top", "cause"}, "Error: top\n\nCaused by:\n    cause\n"},
      {{"top", "a", "b"}, "Error: top\n\nCaused by:\n    0: a\n    1: b\n"},
      {{"top", "line1\nline2"}, "Error: top\n\nCaused by:\n    line1\n    line2\n"},
      {{"top", "a\nmore", "b"}, "Error: top\n\nCaused by:\n    0: a\n       more\n    1: b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_error_report(Error::from_chain(c.chain)), c.expected);
  }
}

TEST(ErrorLine, JoinsMessageAndCauses) {
  EXPECT_EQ(format_error_line(Error("top")), "top");
  EXPECT_EQ(format_error_line(Error::from_chain({"top", "a", "b"})), "top: a: b");
}

TEST(ErrorReport, TwelveCausesStayRightAligned) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 12; ++i) chain.push_back("c");
  std::string report = format_error_report(Error::from_chain(chain));
  // Indices are right-aligned to the widest one, so one-digit numbers get an extra space.
  EXPECT_NE(report.find("\n    9: c\n   10: c\n   11: c\n"), std::string::npos) << report;
}

TEST(ErrorContext, WrapsOutermostFirst) {
  try {
    with_context("outer", [] {
      with_context("middle", [] { throw Error("inner"); });
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
    // what gives only the outermost message.
    EXPECT_STREQ(e.what(), "outer");
  }
}

TEST(ErrorContext, SystemErrorsKeepTheirOsText) {
  try {
    with_context("tun creation", [] { throw std::system_error(EPERM, std::system_category()); });
    FAIL();
  } catch (const Error& e) {
    // A std::system_error becomes a cause in the system's words, followed by its error number.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"tun creation", "Operation not permitted (os error 1)"}));
  }
}

}  // namespace
}  // namespace kelvo
