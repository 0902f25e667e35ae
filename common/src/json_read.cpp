/*
 * Reads JSON from a byte span with a hand-written cursor parser. peek skips whitespace, and the
 * typed readers (strings, booleans, IP addresses, unit, enum variants) check the first byte of the
 * next value and then consume it. Container helpers walk objects and arrays entry by entry under a
 * depth budget. Every error is thrown as a Failure holding a message and a byte offset: fail()
 * reports the current position and fail_next() one past it, so the reported column lands on the
 * offending byte, and read_error turns that offset into a line and column. skip_value consumes
 * unwanted values, checking syntax without building anything, and several readers share the
 * scratch_ buffer for temporary text.
 */
#include "kelvo/common/json_read.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::json {

namespace {

// Builds the expected-list text for unknown-variant errors: two names a and b give "`a` or `b`",
// and three names a, b, c give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

kelvo::Error read_error(std::span<const std::uint8_t> input, const detail::Failure& failure) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < failure.offset && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return kelvo::Error(fmt::format("{} at line {} column {}", failure.message, line, column));
}

namespace detail {

// Advances past JSON whitespace only and returns the next byte without consuming it; returns
// nothing at end of input.
std::optional<std::uint8_t> Parser::peek() {
  while (pos_ < in_.size()) {
    std::uint8_t c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// Like peek, but end of input is an error; the byte is still not consumed.
std::uint8_t Parser::value_start() {
  auto c = peek();
  if (!c) fail_next("EOF while parsing a value");
  return *c;
}

bool Parser::digit_next() const { return pos_ < in_.size() && is_digit(in_[pos_]); }

void Parser::fail(std::string message) const { throw Failure{std::move(message), pos_}; }

// Points the error one past the current byte so read_error reports that byte's own column; the
// offset is clamped so it never exceeds the input size.
void Parser::fail_next(std::string message) const {
  throw Failure{std::move(message), std::min(pos_ + 1, in_.size())};
}

// Never returns normally. It consumes the token that is actually present, so the message can
// describe it and the error offset sits at the token's end, then throws. Containers are not
// consumed, so their error points at the bracket. A null gets its own wording, and a byte that
// starts no value fails with "expected value".
void Parser::invalid_type(std::string_view expected) {
  std::string unexpected;
  switch (pos_ < in_.size() ? in_[pos_] : 0) {
    case 'n':
      ++pos_;
      literal("ull");
      fail(fmt::format("invalid type: null, expected {}", expected));
    case 't':
      ++pos_;
      literal("rue");
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      literal("alse");
      unexpected = "boolean `false`";
      break;
    case '-':
      ++pos_;
      unexpected = describe(integer(false));
      break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      unexpected = describe(integer(true));
      break;
    case '"':
      ++pos_;
      // Decodes into scratch_ so the text can appear in the message; outside_quoted bounds it and
      // replaces any registered secret.
      string_body(scratch_);
      unexpected = "string " + log::outside_quoted(scratch_);
      break;
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: fail_next("expected value");
  }
  fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// Consumes the rest of a keyword byte by byte; a mismatch is reported just past the wrong byte.
void Parser::literal(std::string_view rest) {
  for (char want : rest) {
    if (pos_ == in_.size()) fail("EOF while parsing a value");
    if (in_[pos_++] != static_cast<std::uint8_t>(want)) fail("expected ident");
  }
}

// Consumes a null and returns true, or returns false with only the leading whitespace consumed.
bool Parser::skip_null() {
  if (peek() != std::optional<std::uint8_t>('n')) return false;
  ++pos_;
  literal("ull");
  return true;
}

// --- strings ---

void Parser::string_body(std::string& out) {
  // Called with pos_ just past the opening quote. Runs of plain bytes are appended in one step,
  // each backslash hands over to escape, and the run restarts after it. Bytes of 0x80 and above
  // pass the scan and are validated as UTF-8 only once, over the whole decoded text at the closing
  // quote.
  out.clear();
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\' && in_[pos_] >= 0x20) ++pos_;
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    out.append(reinterpret_cast<const char*>(in_.data() + start), pos_ - start);
    std::uint8_t c = in_[pos_++];
    if (c == '"') {
      if (!is_utf8(out)) fail("invalid unicode code point");
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    escape(out);
    start = pos_;
  }
}

std::uint16_t Parser::hex4() {
  // With too few bytes left, the error is placed at end of input rather than inside the partial
  // escape.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    fail("EOF while parsing a string");
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    // Each digit is consumed before it is checked, so an invalid digit is reported just past it.
    int v = hex_digit_value(static_cast<char>(in_[pos_++]));
    if (v < 0) fail("invalid escape");
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

void Parser::escape(std::string& out) {
  if (pos_ == in_.size()) fail("EOF while parsing a string");
  switch (in_[pos_++]) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail("invalid escape");
  }
  std::uint32_t first = hex4();
  // A trailing surrogate with no leading one before it is rejected.
  if (first >= 0xDC00 && first <= 0xDFFF) fail("lone leading surrogate in hex escape");
  // Any code unit outside the surrogate range is a scalar value and is encoded directly.
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    if (in_[pos_++] != static_cast<std::uint8_t>(want)) fail("unexpected end of hex escape");
  }
  std::uint32_t second = hex4();
  if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

// A string that is skipped: escapes are only checked for form, the text for UTF-8.
void Parser::skip_string() {
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\' && in_[pos_] >= 0x20) ++pos_;
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    std::uint8_t c = in_[pos_];
    if (c == '"') {
      ++pos_;
      std::string_view raw(reinterpret_cast<const char*>(in_.data() + start), pos_ - 1 - start);
      if (!is_utf8(raw)) fail("invalid unicode code point");
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    switch (in_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': hex4(); break;
      default: fail("invalid escape");
    }
  }
}

// Any non-string is consumed and reported through invalid_type with the given expected
// description.
void Parser::read_string(std::string& out, std::string_view expected) {
  if (value_start() != '"') invalid_type(expected);
  ++pos_;
  string_body(out);
}

// --- other scalars ---

bool Parser::read_bool() {
  // Only true or false is accepted; invalid_type throws for anything else, so control never
  // reaches the end of the function.
  std::uint8_t c = value_start();
  if (c == 't' || c == 'f') {
    ++pos_;
    literal(c == 't' ? "rue" : "alse");
    return c == 't';
  }
  invalid_type("a boolean");
}

boost::asio::ip::address Parser::read_address() {
  // The address is parsed after the whole string is read, so a bad address is reported after its
  // closing quote.
  read_string(scratch_, "IP address");
  auto addr = parse_ip(scratch_);
  if (!addr) fail("invalid IP address syntax");
  return *addr;
}

boost::asio::ip::address_v4 Parser::read_address_v4() {
  read_string(scratch_, "IPv4 address");
  auto addr = parse_ipv4(scratch_);
  if (!addr) fail(std::string(INVALID_IPV4_ADDR));
  return *addr;
}

void Parser::read_unit() {
  // Unit is written as null.
  if (value_start() != 'n') invalid_type("unit");
  ++pos_;
  literal("ull");
}

std::size_t Parser::variant_name(std::span<const std::string_view> names) {
  // Names are compared exactly and in order, and the first match's index is returned. An unknown
  // name is shown through outside_text, so it is bounded and any registered secret is hidden.
  read_string(scratch_, "variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (scratch_ == names[i]) return i;
  }
  fail(fmt::format("unknown variant `{}`, expected {}", log::outside_text(scratch_), one_of(names)));
}

// Accepts a variant either as a bare string or as a one-entry object whose value is null, as in
// {"name": null}. The object form counts against the depth budget and must close right after the
// null.
std::size_t Parser::read_variant(std::span<const std::string_view> names) {
  auto c = peek();
  if (c == std::optional<std::uint8_t>('"')) return variant_name(names);
  if (c != std::optional<std::uint8_t>('{')) {
    fail_next(c ? "expected value" : "EOF while parsing a value");
  }
  enter();
  ++pos_;
  std::size_t index = variant_name(names);
  colon();
  read_unit();
  c = peek();
  if (!c) fail("EOF while parsing an object");
  if (*c != '}') fail("expected value");
  ++pos_;
  leave();
  return index;
}

// --- containers ---

void Parser::enter() {
  // Decrements the remaining depth; entering with one level left fails, pointing at the byte after
  // the bracket.
  if (--depth_left_ == 0) fail_next("recursion limit exceeded");
}

// The start of the next entry of an object or array, past its comma; nothing
// at the closing bracket (not consumed).
std::optional<std::uint8_t> Parser::next_entry(bool& first, std::uint8_t close) {
  // first must be true for the entry right after the opening bracket, and later entries need a
  // comma. For [1,] the comma is consumed and the closing bracket then reports a trailing comma;
  // for [1 2] the 2 reports a missing separator.
  bool list = close == ']';
  auto c = peek();
  if (!c) fail_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (*c == close) return std::nullopt;
  if (*c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (first) {
    first = false;
  } else {
    fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
  }
  if (!c) fail_next("EOF while parsing a value");
  if (*c == close) fail_next("trailing comma");
  return c;
}

// Decodes the key into the caller's string and leaves the colon for colon().
bool Parser::next_key(bool& first, std::string& key) {
  auto c = next_entry(first, '}');
  if (!c) return false;
  if (*c != '"') fail_next("key must be a string");
  ++pos_;
  string_body(key);
  return true;
}

void Parser::colon() {
  auto c = peek();
  if (!c) fail_next("EOF while parsing an object");
  if (*c != ':') fail_next("expected `:`");
  ++pos_;
}

void Parser::fail_duplicate(std::string_view key) {
  // Reported where the object's end would be looked for.
  if (peek() == std::optional<std::uint8_t>('}')) ++pos_;
  fail(fmt::format("duplicate field `{}`", key));
}

void Parser::fail_missing(std::string_view key) const {
  fail(fmt::format("missing field `{}`", key));
}

bool Parser::next_element(bool& first) { return next_entry(first, ']').has_value(); }

// Used once a fixed number of elements has been read, so only the closing bracket is accepted.
// Extra elements report trailing characters, or trailing comma when a comma is directly followed
// by the bracket.
void Parser::end_array() {
  auto c = peek();
  if (!c) fail_next("EOF while parsing a list");
  if (*c == ']') {
    ++pos_;
    return;
  }
  if (*c == ',') {
    ++pos_;
    if (peek() == std::optional<std::uint8_t>(']')) fail_next("trailing comma");
  }
  fail_next("trailing characters");
}

// index is how many elements were read; for example, 1 against 2 fields gives "invalid length 1,
// expected ... with 2 elements".
void Parser::fail_length(std::size_t index, std::string_view description, std::size_t fields) {
  ++pos_;  // the closing bracket that ended the values
  fail(fmt::format("invalid length {}, expected {} with {} element{}", index, description, fields,
                   fields == 1 ? "" : "s"));
}

// Only whitespace may follow the top-level value.
void Parser::finish() {
  if (peek()) fail_next("trailing characters");
}

// Walks one value of any shape without recursion: the open brackets are kept
// on a stack of their own, so depth costs memory, not call frames.
void Parser::skip_value() {
  // open holds one '[' or '{' per unclosed container; empty containers are closed on the spot and
  // never pushed.
  std::string open;
  for (;;) {
    std::uint8_t c = value_start();
    switch (c) {
      case 'n': ++pos_; literal("ull"); break;
      case 't': ++pos_; literal("rue"); break;
      case 'f': ++pos_; literal("alse"); break;
      case '"': ++pos_; skip_string(); break;
      case '[':
      case '{': {
        ++pos_;
        auto next = peek();
        if (!next) fail_next(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (*next == (c == '[' ? ']' : '}')) {
          ++pos_;
          break;
        }
        open.push_back(static_cast<char>(c));
        if (c == '{') {
          if (*next != '"') fail_next("key must be a string");
          ++pos_;
          skip_string();
          colon();
        }
        continue;
      }
      default:
        // Anything else must start with a minus or a digit, and skip_number checks the number's
        // form.
        if (c != '-' && !is_digit(c)) fail_next("expected value");
        skip_number();
    }
    // A value is complete: close what it completes, or move to the next one.
    for (;;) {
      // For {"a":[1,{}]} the stack grows to "{[" and the comma after 1 leads to the empty {}. The
      // closing ] and } then pop the stack empty, and the walk returns.
      if (open.empty()) return;
      bool list = open.back() == '[';
      auto next = peek();
      if (!next) fail_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*next == (list ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (*next != ',') fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      break;
    }
    // After a comma inside an object, the next key and colon are read before the loop goes back to
    // read that key's value.
    if (open.back() == '{') {
      auto next = peek();
      if (!next) fail_next("EOF while parsing an object");
      if (*next != '"') fail_next("key must be a string");
      ++pos_;
      skip_string();
      colon();
    }
  }
}

}  // namespace detail
}  // namespace kelvo::json
