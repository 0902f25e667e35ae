/*
 * Checks json::read against described test records and round-trips values through json::to_json.
 * Each Record specialization lists its fields as required, optional or defaulted, with a
 * description used in error text and a positional flag that allows the array form. Successful
 * reads are compared whole through the defaulted operator==. Failures go through failure<T>, which
 * turns a thrown Error into its message, so tables of input and exact text cover both outcomes.
 * Positions are a line, plus a column that counts the bytes consumed on that line.
 */
#include "kelvo/common/json_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelvo/common/json_write.hpp"

namespace sample {

enum class Mode { Fast, Safe };

struct Item {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  bool operator==(const Item&) const = default;
};

// Keyed form only. small starts at 7 so the tests can tell whether a missing key leaves the
// initializer in place.
struct Sample {
  std::string text;
  std::optional<std::string> maybe;
  std::uint8_t small = 7;
  std::vector<Item> items;
  bool operator==(const Sample&) const = default;
};

struct Scalars {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  Mode mode = Mode::Fast;
  boost::asio::ip::address ip;
  boost::asio::ip::address_v4 v4;
  bool operator==(const Scalars&) const = default;
};

// Recursive through children. With its positional Record, each level reads as an array that holds
// another array, and the depth test relies on this.
struct Tree {
  std::vector<Tree> children;
};

}  // namespace sample

namespace kelvo::json {

// Variant names are matched exactly, so "Safe" is refused and the message lists both names.
// to_json writes the same names.
template <>
struct Enumeration<sample::Mode> {
  static constexpr std::array variants = {Variant<sample::Mode>{"fast", sample::Mode::Fast},
                                          Variant<sample::Mode>{"safe", sample::Mode::Safe}};
};

template <>
struct Record<sample::Item> {
  static constexpr std::string_view description = "struct Item";
  static constexpr bool positional = true;
  // The tests show the absence rules. A missing required field fails with "missing field". A
  // missing defaulted field keeps the member initializer, but an explicit null for it is refused.
  // An optional field becomes nullopt when it is absent or null. In positional form the array
  // follows this tuple order and may stop once the required field is given.
  static constexpr auto fields = std::tuple{required("name", &sample::Item::name),
                                            defaulted("port", &sample::Item::port),
                                            optional("note", &sample::Item::note)};
};

template <>
struct Record<sample::Sample> {
  static constexpr std::string_view description = "struct Sample";
  static constexpr bool positional = false;
  // to_json writes keys in this order. Reading takes keys in any order, as the items-before-text
  // input in the first test shows.
  static constexpr auto fields = std::tuple{
      required("text", &sample::Sample::text), optional("maybe", &sample::Sample::maybe),
      defaulted("small", &sample::Sample::small), required("items", &sample::Sample::items)};
};

template <>
struct Record<sample::Scalars> {
  using T = sample::Scalars;
  static constexpr std::string_view description = "struct Scalars";
  static constexpr bool positional = false;
  // All fields are defaulted, so each case sends only the key it tests and the rest stay at their
  // initializers.
  static constexpr auto fields = std::tuple{
      defaulted("u8", &T::u8),     defaulted("u16", &T::u16), defaulted("u64", &T::u64),
      defaulted("flag", &T::flag), defaulted("mode", &T::mode), defaulted("ip", &T::ip),
      defaulted("v4", &T::v4)};
};

template <>
struct Record<sample::Tree> {
  static constexpr std::string_view description = "struct Tree";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{defaulted("children", &sample::Tree::children)};
};

namespace {

using sample::Item;
using sample::Sample;
using sample::Scalars;

// Returns the Error message, or the fixed text "read without error" when the read succeeds, so a
// case table can also expect success. The value read is discarded. Exceptions of other types pass
// through and fail the test.
template <class T>
std::string failure(std::string_view input) {
  try {
    json::read<T>(input);
  } catch (const Error& e) {
    return e.message();
  }
  return "read without error";
}

struct Case {
  std::string input;
  std::string message;
};

TEST(JsonRead, RecordRules) {
  // Keys may arrive in any order. A missing maybe reads as nullopt, and a missing small keeps its
  // initializer of 7.
  EXPECT_EQ(json::read<Sample>(R"({"items":[],"text":"a"})"), (Sample{"a", std::nullopt, 7, {}}));
  EXPECT_EQ(json::read<Sample>(R"({"text":"a","maybe":null,"small":0,"items":[]})"),
            (Sample{"a", std::nullopt, 0, {}}));
  // Unlisted keys are skipped whatever they hold; escaped keys match.
  EXPECT_EQ(json::read<Sample>(
                R"({"x":{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9"},"te\u0078t":"a","Items":5,"items":[{"name":"n","y":[[]]}]})"),
            (Sample{"a", std::nullopt, 7, {Item{"n", 0, std::nullopt}}}));

  // Columns point just past the offending token. {"text":7 is 9 bytes long, so that case reports
  // column 9. A missing field is only known at the closing brace, which is column 13 in the
  // 13-byte first input. A duplicate key is reported as soon as its name is read, before any
  // value, so the input with no value after the second "text" still reports the duplicate.
  const Case cases[] = {
      {R"({"maybe":"m"})", "missing field `text` at line 1 column 13"},
      {R"({"text":"a"})", "missing field `items` at line 1 column 12"},
      {R"({"text":"a","items":[],"text":"a"})", "duplicate field `text` at line 1 column 29"},
      {R"({"text":"a","maybe":null,"maybe" : null,"items":[]})", "duplicate field `maybe` at line 1 column 33"},
      {R"({"text":"a","items":[],"text"})", "duplicate field `text` at line 1 column 30"},
      {R"({"text":"a","small":null,"items":[]})", "invalid type: null, expected u8 at line 1 column 24"},
      {R"({"text":7,"items":[]})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"text":"a","maybe":true,"items":[]})", "invalid type: boolean `true`, expected a string at line 1 column 24"},
      {R"({"text":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"text":"a","items":["n"]})", "invalid type: string \"n\", expected struct Item at line 1 column 24"},
      {R"(["a",null,7,[]])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Sample>(c.input), c.message) << c.input;
}

TEST(JsonRead, PositionalForm) {
  // Positional form fills fields in tuple order. The shorter array stops after the required name
  // and leaves port at 0 and note empty, and a null in the optional slot reads as nullopt.
  EXPECT_EQ(json::read<Item>(R"(["n",8,"x"])"), (Item{"n", 8, "x"}));
  EXPECT_EQ(json::read<Item>(R"(["n"])"), (Item{"n", 0, std::nullopt}));
  EXPECT_EQ(json::read<Item>(R"(["n",8,null])"), (Item{"n", 8, std::nullopt}));
  // The empty array fails the length check because name is required. An array with one element
  // more than the three fields is refused as trailing characters.
  const Case cases[] = {
      {R"([])", "invalid length 0, expected struct Item with 3 elements at line 1 column 2"},
      {R"(["n",8,"x","y"])", "trailing characters at line 1 column 12"},
      {R"(["n",8,"x",])", "trailing comma at line 1 column 12"},
      {R"(["n",])", "trailing comma at line 1 column 6"},
      {R"(["n" 8])", "expected `,` or `]` at line 1 column 6"},
      {R"(["n")", "EOF while parsing a list at line 1 column 4"},
      {R"([[]])", "invalid type: sequence, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Item>(c.input), c.message) << c.input;
}

TEST(JsonRead, Syntax) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"text":"a","items":[]} x)", "trailing characters at line 1 column 25"},
      {R"({"text":"a","items":[]}{})", "trailing characters at line 1 column 24"},
      {R"({"text":"a","items":[],})", "trailing comma at line 1 column 24"},
      {R"({"text":"a" "items":[]})", "expected `,` or `}` at line 1 column 13"},
      {R"({"text" "a"})", "expected `:` at line 1 column 9"},
      {R"({text:"a"})", "key must be a string at line 1 column 2"},
      {R"({"text":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"text":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"text":nul})", "expected ident at line 1 column 12"},
      {R"({"text":"a","x":[1,],"items":[]})", "expected value at line 1 column 20"},
      {R"({"text":"a","x":{"k":1,},"items":[]})", "key must be a string at line 1 column 24"},
      {R"({"text":"a","x":[1 2],"items":[]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"text":"a","x":[)", "EOF while parsing a list at line 1 column 17"},
      {R"({"text":"a","x":01,"items":[]})", "invalid number at line 1 column 18"},
      {R"({"text":"a","x":1.,"items":[]})", "invalid number at line 1 column 19"},
      {R"({"text":"a","x":-,"items":[]})", "invalid number at line 1 column 18"},
      {R"({"text":"a","x":1e400,"items":[]})", "read without error"},
      {"{\"text\":\"a\",\n\"x\": @}", "expected value at line 2 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Sample>(c.input), c.message) << c.input;
}

TEST(JsonRead, Strings) {
  auto text_of = [](std::string_view literal) {
    return json::read<Sample>(fmt::format(R"({{"items":[],"text":"{}"}})", literal)).text;
  };
  EXPECT_EQ(text_of(R"(\"\\\/\b\f\n\r\t)"), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(text_of(R"(\u0041\u00e9\u20AC\ud83d\ude00)"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(text_of("h\xC3\xA9llo"), "h\xC3\xA9llo");

  // The prefix {"items":[],"text":" is 20 bytes long.
  const Case cases[] = {
      {R"({"items":[],"text":"\x"})", "invalid escape at line 1 column 22"},
      {R"({"items":[],"text":"\u12g4"})", "invalid escape at line 1 column 25"},
      {R"({"items":[],"text":"\u12)", "EOF while parsing a string at line 1 column 24"},
      {R"({"items":[],"text":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {R"({"items":[],"text":"\ud800"})", "unexpected end of hex escape at line 1 column 27"},
      {R"({"items":[],"text":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 32"},
      {"{\"items\":[],\"text\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {"{\"items\":[],\"text\":\"a\xFF\"}", "invalid unicode code point at line 1 column 23"},
      {"{\"items\":[],\"text\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 23"},
      {"{\"items\":[],\"text\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 24"},
      {"{\"items\":[],\"text\":\"\xC3\"}", "invalid unicode code point at line 1 column 22"},
      {"{\"items\":[],\"te\xFFxt\":\"a\"}", "invalid unicode code point at line 1 column 19"},
      {R"({"items":[],"text":"abc)", "EOF while parsing a string at line 1 column 23"},
      // Skipped strings: escapes only checked for form, the bytes still UTF-8.
      {R"({"x":"\ud800","items":[],"text":"a"})", "read without error"},
      {"{\"x\":\"\xFF\",\"items\":[],\"text\":\"a\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"items":[],"text":"a","small":"\u0000\t\"é\u007f"})", R"(invalid type: string "\0\t\"é\u{7f}", expected u8 at line 1 column 51)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Sample>(c.input), c.message) << c.input;
}

TEST(JsonRead, Scalars) {
  EXPECT_EQ(json::read<Scalars>(
                R"({"u8":255,"u16":65535,"u64":18446744073709551615,"flag":true,"mode":"safe","ip":"::1","v4":"10.1.2.3"})"),
            (Scalars{255, 65535, 18446744073709551615ull, true, sample::Mode::Safe,
                     boost::asio::ip::make_address("::1"), boost::asio::ip::make_address_v4("10.1.2.3")}));
  // An enumeration also reads as a one-key map whose value is null. ip accepts IPv4 text as well
  // as IPv6.
  EXPECT_EQ(json::read<Scalars>(R"({"mode":{"safe":null},"ip":"10.0.0.1"})").mode, sample::Mode::Safe);

  // An integer above the type's maximum, or below zero, fails as an invalid value. A number with a
  // fraction, an exponent or a minus zero is floating point and fails as an invalid type even when
  // it is whole, so 2.0 and 1E2 are refused. 18446744073709551616 is one past the u64 maximum, so
  // it is read as a float and printed rounded. The 600-byte string is shown as its first 512
  // bytes, with 88 bytes cut. Its column is 608: the 7-byte prefix, 600 bytes and the closing
  // quote.
  const Case cases[] = {
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 27"},
      {R"({"u8":-0})", "invalid type: floating point `-0`, expected u8 at line 1 column 8"},
      {R"({"u8":2.0})", "invalid type: floating point `2`, expected u8 at line 1 column 9"},
      {R"({"u8":2.5e-3})", "invalid type: floating point `0.0025`, expected u8 at line 1 column 12"},
      {R"({"u8":1E2})", "invalid type: floating point `100`, expected u8 at line 1 column 9"},
      {R"({"u8":1e400})", "number out of range at line 1 column 11"},
      {R"({"u8":1e})", "invalid number at line 1 column 9"},
      {R"({"u8":"2"})", "invalid type: string \"2\", expected u8 at line 1 column 9"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"flag":fals})", "expected ident at line 1 column 13"},
      {R"({"mode":"Safe"})", "unknown variant `Safe`, expected `fast` or `safe` at line 1 column 14"},
      // A peer's text in a message goes into log lines: escaped and bounded.
      {R"({"mode":"fast\n\u001b[0m"})", "unknown variant `fast\\n\\u{1b}[0m`, expected `fast` or `safe` at line 1 column 25"},
      {"{\"u8\":\"" + std::string(600, 'x') + "\"}",
       "invalid type: string \"" + std::string(512, 'x') + "\"... (88 bytes cut), expected u8 at line 1 column 608"},
      {R"({"mode":{"safe":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"mode":{"safe":null,"fast":null}})", "expected value at line 1 column 20"},
      {R"({"mode":{1:null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"mode":1})", "expected value at line 1 column 9"},
      {R"({"ip":"10.0.0.1:443"})", "invalid IP address syntax at line 1 column 20"},
      {R"({"ip":"fe80::1%1"})", "invalid IP address syntax at line 1 column 17"},
      {R"({"ip":"010.0.0.1"})", "invalid IP address syntax at line 1 column 17"},
      {R"({"ip":"::1\u0000x"})", "invalid IP address syntax at line 1 column 18"},
      {R"({"v4":"::ffff:10.0.0.1"})", "invalid IPv4 address syntax at line 1 column 23"},
      {R"({"ip":[]})", "invalid type: sequence, expected IP address at line 1 column 6"},
      {R"({"v4":"::1"})", "invalid IPv4 address syntax at line 1 column 11"},
      {R"({"v4":4})", "invalid type: integer `4`, expected IPv4 address at line 1 column 7"},
  };
  // IP text must be a bare address, with no port, no zone suffix, no leading zero in an octet and
  // no embedded NUL. v4 refuses every IPv6 form, mapped IPv4 included.
  for (const auto& c : cases) EXPECT_EQ(failure<Scalars>(c.input), c.message) << c.input;
}

TEST(JsonRead, NestingDepth) {
  // Records nested past the fixed depth are refused before the stack is at risk.
  std::string deep;
  // Each level adds two brackets: one for the Tree's positional array and one for its children
  // vector. So 127 levels give 254 opening brackets, and the limit trips at column 128, long
  // before they end.
  for (int i = 0; i < 127; ++i) deep += "[[";
  EXPECT_EQ(failure<sample::Tree>(deep), "recursion limit exceeded at line 1 column 128");
  // Skipped values are walked without recursion, however deep.
  std::string skipped = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                        R"(,"items":[],"text":"a"})";
  EXPECT_EQ(json::read<Sample>(skipped).text, "a");
  // Inside an object a key must come first, so the second opening brace is refused at column 7,
  // before any depth builds up.
  EXPECT_EQ(failure<Sample>(R"({"x":)" + std::string(200000, '{')),
            "key must be a string at line 1 column 7");
}

TEST(JsonWrite, DescribedRecords) {
  Sample s{"t\"x", std::nullopt, 3, {Item{"n", 8, "é"}, Item{"m", 0, std::nullopt}}};
  // Keys come out in Record tuple order. nullopt optionals, such as maybe and the second note, are
  // left out. Defaulted fields are written even at their default, as port 0 shows. The quote is
  // escaped and the non-ASCII character stays raw.
  EXPECT_EQ(json::to_json(s), R"({"text":"t\"x","small":3,"items":[{"name":"n","port":8,"note":"é"},{"name":"m","port":0}]})");
  EXPECT_EQ(json::read<Sample>(json::to_json(s)), s);

  Scalars v{1, 2, 18446744073709551615ull, true, sample::Mode::Safe,
            boost::asio::ip::make_address("2001:db8::1"), boost::asio::ip::make_address_v4("10.0.0.2")};
  EXPECT_EQ(json::to_json(v),
            R"({"u8":1,"u16":2,"u64":18446744073709551615,"flag":true,"mode":"safe","ip":"2001:db8::1","v4":"10.0.0.2"})");
  EXPECT_EQ(json::read<Scalars>(json::to_json(v)), v);
}

}  // namespace
}  // namespace kelvo::json
