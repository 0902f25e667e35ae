// Numbers as our peers read them: integers up to 64 bits exactly, anything
// else (fractions, exponents, longer integers) as a double computed from the
// decimal significand and a power of ten.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kelvo/common/json_read.hpp"

namespace kelvo::json {

namespace {

// Powers of ten as the nearest doubles, 1e0 to 1e308.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k < 309; ++k) t[k] = std::strtod(fmt::format("1e{}", k).c_str(), nullptr);
    return t;
  }();
  return table;
}

// A float as our peers print it: the shortest digits that read back to the
// same value, laid out without exponent (zeros fill up to the point), and
// without ".0" for whole numbers.
std::string float_text(double f) {
  std::array<char, 32> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string_view sci(buf.data(), res.ptr - buf.data());
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits + std::string(point - digits.size(), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

}  // namespace

namespace detail {

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Float: break;
  }
  return fmt::format("floating point `{}`", float_text(n.f));
}

Number Parser::integer(bool positive) {
  if (pos_ == in_.size()) fail("EOF while parsing a value");
  std::uint8_t c = in_[pos_++];
  if (c == '0') {
    if (digit_next()) fail_next("invalid number");
    return number_tail(positive, 0);
  }
  if (c < '1' || c > '9') fail("invalid number");
  std::uint64_t significand = c - '0';
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  while (digit_next()) {
    std::uint64_t digit = in_[pos_] - '0';
    if (significand > (max - digit) / 10) {
      return {Number::Float, 0, 0, long_integer(positive, significand)};
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
  return number_tail(positive, significand);
}

Number Parser::number_tail(bool positive, std::uint64_t significand) {
  if (pos_ < in_.size() && in_[pos_] == '.') {
    return {Number::Float, 0, 0, decimal(positive, significand, 0)};
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    return {Number::Float, 0, 0, exponent(positive, significand, 0)};
  }
  if (positive) return {Number::Unsigned, significand, 0, 0};
  // -0 and magnitudes beyond the signed range are floats.
  if (significand == 0 || significand > std::uint64_t{1} << 63) {
    return {Number::Float, 0, 0, -static_cast<double>(significand)};
  }
  return {Number::Signed, 0, static_cast<std::int64_t>(0 - significand), 0};
}

// The value with its exponent part, if one follows.
double Parser::scaled(bool positive, std::uint64_t significand, std::int32_t exp) {
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    return exponent(positive, significand, exp);
  }
  return from_parts(positive, significand, exp);
}

// Digits beyond 64 bits only scale the value.
double Parser::long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exp = 0;
  while (digit_next()) {
    ++pos_;
    ++exp;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') return decimal(positive, significand, exp);
  return scaled(positive, significand, exp);
}

double Parser::decimal(bool positive, std::uint64_t significand, std::int32_t exp) {
  ++pos_;  // the point
  bool overflowed = false;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  while (digit_next()) {
    std::uint64_t digit = in_[pos_] - '0';
    ++pos_;
    if (overflowed || significand > (max - digit) / 10) {
      overflowed = true;  // further digits cannot change the value
      continue;
    }
    significand = significand * 10 + digit;
    --exp;
  }
  // "No digit after the point" is judged by the scale, as our peers do: digits
  // that only cancel a long integer's scale count as none.
  if (!overflowed && exp == 0) {
    if (pos_ < in_.size()) fail_next("invalid number");
    fail_next("EOF while parsing a value");
  }
  return scaled(positive, significand, exp);
}

double Parser::exponent(bool positive, std::uint64_t significand, std::int32_t starting) {
  ++pos_;  // the e
  bool positive_exp = true;
  if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
    positive_exp = in_[pos_] == '+';
    ++pos_;
  }
  if (pos_ == in_.size()) fail("EOF while parsing a value");
  std::uint8_t c = in_[pos_++];
  if (!is_digit(c)) fail("invalid number");
  std::int32_t exp = c - '0';
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  while (digit_next()) {
    std::int32_t digit = in_[pos_] - '0';
    ++pos_;
    if (exp > (max - digit) / 10) {
      // An exponent beyond 32 bits: zero, or out of range.
      if (significand != 0 && positive_exp) fail("number out of range");
      while (digit_next()) ++pos_;
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  std::int64_t total = positive_exp ? std::int64_t{starting} + exp : std::int64_t{starting} - exp;
  total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), max);
  return from_parts(positive, significand, static_cast<std::int32_t>(total));
}

double Parser::from_parts(bool positive, std::uint64_t significand, std::int32_t exp) const {
  double f = static_cast<double>(significand);
  const auto& pow10 = powers_of_ten();
  std::int64_t e = exp;
  for (;;) {
    std::int64_t magnitude = e < 0 ? -e : e;
    if (magnitude < static_cast<std::int64_t>(pow10.size())) {
      if (e >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f)) fail("number out of range");
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    if (f == 0.0) break;
    if (e >= 0) fail("number out of range");
    f /= 1e308;
    e += 308;
  }
  return positive ? f : -f;
}

std::uint64_t Parser::read_unsigned(std::uint64_t max, std::string_view expected) {
  std::uint8_t c = value_start();
  Number n{};
  if (c == '-') {
    ++pos_;
    n = integer(false);
  } else if (is_digit(c)) {
    n = integer(true);
  } else {
    invalid_type(expected);
  }
  switch (n.kind) {
    case Number::Unsigned:
      if (n.u > max) fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
      return n.u;
    case Number::Signed:
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
    case Number::Float: break;
  }
  fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.f), expected));
}

// A number that is skipped: only its form is checked.
void Parser::skip_number() {
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  std::uint8_t c = 0;
  if (pos_ < in_.size()) c = in_[pos_++];
  if (c == '0') {
    if (digit_next()) fail_next("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (digit_next()) ++pos_;
  } else {
    fail("invalid number");
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digit_next()) fail_next("invalid number");
    while (digit_next()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit_next()) {
      if (pos_ < in_.size()) ++pos_;
      fail("invalid number");
    }
    while (digit_next()) ++pos_;
  }
}

}  // namespace detail
}  // namespace kelvo::json
