#include "kelvo/common/text.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Text, DecimalNumbersAndTheirFailureReasons) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"0", 255, 0, {}},
      {"+255", 255, 255, {}},
      {"0032", 255, 32, {}},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, {}},
      {"", 255, std::nullopt, "cannot parse integer from empty string"},
      {"+", 255, std::nullopt, "invalid digit found in string"},
      {"-1", 255, std::nullopt, "invalid digit found in string"},
      {" 1", 255, std::nullopt, "invalid digit found in string"},
      {"256", 255, std::nullopt, "number too large to fit in target type"},
      {"300x", 255, std::nullopt, "number too large to fit in target type"},
      {"2x00", 255, std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DecimalParse p = parse_unsigned_decimal(c.text, c.max);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Text, Utf16BothWays) {
  EXPECT_EQ(utf16_from_utf8("kelvo0 \xC3\xA9\xF0\x9F\x94\x92"), u"kelvo0 \u00E9\U0001F512");
  EXPECT_EQ(utf8_from_utf16(u"kelvo0 \u00E9\U0001F512"), "kelvo0 \xC3\xA9\xF0\x9F\x94\x92");
  // Each invalid sequence becomes one replacement character.
  EXPECT_EQ(utf16_from_utf8("a\xFF" "b\xE2\x82" "c\xED\xA0\x80"), u"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD");
  const char16_t unpaired_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t unpaired_low[] = {0xDD12, 0};
  EXPECT_EQ(utf8_from_utf16(unpaired_high), std::nullopt);
  EXPECT_EQ(utf8_from_utf16(unpaired_low), std::nullopt);
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
}

}  // namespace
}  // namespace kelvo
