/*
 * Checks that chained Writer calls produce compact JSON with no spaces, and how string() escapes
 * text.
 */
#include "kelvo/common/json_write.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::json {
namespace {

TEST(JsonWriter, CompactNestedRecord) {
  // bytes() writes each byte as a number in an array, so {1,2,255} gives [1,2,255] and an empty
  // span gives [].
  std::vector<std::uint8_t> key{1, 2, 255};
  Writer w;
  w.begin_object()
      .key("key").bytes(key)
      .key("empty").bytes({})
      .key("layers").number(1)
      .key("neg").number(-7)
      .key("inner").begin_object().key("ok").boolean(true).key("n").null().end_object()
      .key("list").begin_array().number(1).string("x").begin_array().end_array().end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"key":[1,2,255],"empty":[],"layers":1,"neg":-7,"inner":{"ok":true,"n":null},"list":[1,"x",[]]})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.out);
  }
}

}  // namespace
}  // namespace kelvo::json
