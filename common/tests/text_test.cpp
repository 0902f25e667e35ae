/*
 * Tests text helpers: white-space trimming, ASCII lowercasing, hex and strict base64, proxy
 * settings from the environment, unsigned decimal parsing with its failure reasons, and UTF-8 and
 * UTF-16 conversion and checking.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/proxy_env.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo {
namespace {

TEST(Text, TrimWhiteSpaceRemovesItOnlyAtTheEnds) {
  // Trimming covers Unicode white space, such as no-break and ideographic spaces, and the inner
  // space stays.
  EXPECT_EQ(trim_white_space(" \t\r\n x y \u00A0\u3000"), "x y");
  EXPECT_EQ(trim_white_space("\u2028\u205F"), "");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  // An incomplete byte sequence at the end is left as it is, neither trimmed nor replaced.
  EXPECT_EQ(trim_white_space("x\xC2"), "x\xC2");
}

TEST(Text, AsciiLowercaseLeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_lowercase("KelvoVPN.EXE \xC3\x89"), "kelvovpn.exe \xC3\x89");
}

TEST(Encoding, HexLower) {
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Encoding, DecodeBase64IsStrict) {
  EXPECT_EQ(decode_base64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_base64("+/8="), (std::vector<std::uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(decode_base64(""), std::vector<std::uint8_t>{});
  // Refused inputs: missing padding, unused bits that are not zero (aGl= differs from aGk= only in
  // bits that the padding drops), spaces or a newline, extra padding, the URL-safe alphabet, data
  // after padding, and too much padding.
  for (const char* bad : {"aGk", "aGl=", "aG k=", "aGk=\n", "aGk==", "-_8=", "aGk=aGk=", "a==="}) {
    try {
      decode_base64(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{"invalid standard base64"}) << bad;
    }
  }
}

TEST(ProxyEnv, EitherCaseSchemeFirstEmptyIsUnset) {
  // The test reads and changes the real process environment, so every variable it uses is unset
  // first.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
  EXPECT_EQ(proxy_from_env("http"), std::nullopt);
  EXPECT_EQ(no_proxy_from_env(), "");
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("ALL_PROXY", "http://all:1", 1);
  ::setenv("https_proxy", "", 1);
  ::setenv("NO_PROXY", "localhost", 1);
  // The uppercase name is used when no lowercase one is set. ALL_PROXY serves https because an
  // empty https_proxy counts as unset.
  EXPECT_EQ(proxy_from_env("http"), "http://upper:1");
  EXPECT_EQ(proxy_from_env("https"), "http://all:1");
  ::setenv("http_proxy", "http://lower:1", 1);
  // Once both cases are set, the lowercase one wins.
  EXPECT_EQ(proxy_from_env("http"), "http://lower:1");
  EXPECT_EQ(no_proxy_from_env(), "localhost");
}

TEST(Text, DecimalNumbersAndTheirFailureReasons) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  // A leading plus and leading zeros are accepted. Digits are checked left to right, so 300x fails
  // as too large at its third digit, before the x is reached, while 2x00 fails on the x.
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
  // Unpaired surrogates in UTF-16 give no result at all, rather than a replacement.
  EXPECT_EQ(utf8_from_utf16(unpaired_high), std::nullopt);
  EXPECT_EQ(utf8_from_utf16(unpaired_low), std::nullopt);
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
}

TEST(Text, Utf8CheckAndLossyDecodingAgree) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;  // each broken sequence as one U+FFFD
  };
  const std::string R = "\xef\xbf\xbd";
  // Bytes that can never start a valid sequence, as in overlong forms, surrogates and values past
  // U+10FFFF, each give their own replacement.
  const Case cases[] = {
      {"", true, ""},
      {"plain \x7f", true, "plain \x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"a\xff" "b", false, "a" + R + "b"},
      // Overlong forms, surrogates and values past U+10FFFF.
      {"\xc0\xaf", false, R + R},
      {"\xe0\x9f\xbf", false, R + R + R},
      {"\xed\xa0\x80", false, R + R + R},
      {"\xf4\x90\x80\x80", false, R + R + R + R},
      // A sequence that breaks off is one replacement, however far it got.
      {"\xe2\x82" "x\xf0\x9f\x98", false, R + "x" + R},
      {"\xc3", false, R},
      {"\x80", false, R},
      {"\xe2" "a", false, R + "a"},       // ASCII after a lead byte is kept
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},  // a replacement character that was there already
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
  }
}

}  // namespace
}  // namespace kelvo
