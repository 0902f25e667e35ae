// Strict JSON reader bound to record descriptions (json_record.hpp).
//
//   auto config = kelvo::json::read<ClientConfigFile>(bytes);
//
// The reader follows the conventions of the strict deserializer our peers use,
// message for message and position for position:
// - a record is an object (or, when its description allows, an array of its
//   field values in field order); keys match exactly after escapes are
//   resolved; unlisted keys are skipped with their whole value; a listed key
//   given twice is refused even when both values are equal; the first absent
//   required field in field order is named;
// - optional fields are empty when absent or null; defaulted fields keep the
//   record's own initial value only when their key is absent;
// - text fields take only strings, integer fields only JSON integers within
//   range, address fields only strings holding an address;
// - one JSON value, then only white space (a byte-order mark is not white space);
// - strings must hold valid UTF-8;
// - nesting of records, lists and variant objects is limited to a fixed depth
//   ("recursion limit exceeded"); skipped values are walked without recursion.
// Every failure is one kelvo::Error whose message is "{} at line {} column {}":
// the line counts from 1, the column counts the bytes before the failing point
// on that line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kelvo/common/error.hpp"
#include "kelvo/common/json_record.hpp"

namespace kelvo::json {

// Records, lists and variant objects may nest one level less than this;
// deeper input is refused with "recursion limit exceeded".
inline constexpr int MAX_NESTING = 128;

namespace detail {

// A reading failure: the message and the byte offset it is reported at.
struct Failure {
  std::string message;
  std::size_t offset;
};

// A JSON number as the deserializer classifies it.
struct Number {
  enum Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

constexpr bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A number's kind and value as error messages show it ("integer `5`").
std::string describe(const Number& n);

// The byte cursor and the grammar; the record templates below drive it.
class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> input) : in_(input) {}

  // Skips white space; the next byte, not consumed, or nothing at the end.
  std::optional<std::uint8_t> peek();
  // Like peek, but the end of input is "EOF while parsing a value".
  std::uint8_t value_start();
  void eat() { ++pos_; }

  // Fails at the current offset, or at the byte after it.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_next(std::string message) const;
  // A value of the wrong kind: consumes it (scalars) and fails naming it.
  [[noreturn]] void invalid_type(std::string_view expected);

  void read_string(std::string& out, std::string_view expected);
  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  boost::asio::ip::address read_address();
  boost::asio::ip::address_v4 read_address_v4();
  // A variant name, as a string or an object {"name": null}; its index in names.
  std::size_t read_variant(std::span<const std::string_view> names);
  void skip_value();
  // A null (consumed), or false when the next value is something else.
  bool skip_null();

  // Containers. enter() counts one nesting level before the bracket is consumed.
  void enter();
  void leave() { ++depth_left_; }
  // The next member's key; false at the closing brace (not consumed).
  bool next_key(bool& first, std::string& key);
  void colon();
  // A listed key seen twice.
  [[noreturn]] void fail_duplicate(std::string_view key);
  // The closing bracket or brace after next_key() or next_element() returned false.
  void close() { ++pos_; }
  [[noreturn]] void fail_missing(std::string_view key) const;
  // The next element; false at the closing bracket (not consumed).
  bool next_element(bool& first);
  // The end of an array whose last wanted element was read.
  void end_array();
  // A positional record that ended before required field `index`.
  [[noreturn]] void fail_length(std::size_t index, std::string_view description,
                                std::size_t fields);
  // Only white space may follow the top-level value.
  void finish();

 private:
  std::optional<std::uint8_t> next_entry(bool& first, std::uint8_t close);
  void string_body(std::string& out);
  void skip_string();
  void escape(std::string& out);
  std::uint16_t hex4();
  void literal(std::string_view rest);
  Number integer(bool positive);
  Number number_tail(bool positive, std::uint64_t significand);
  double long_integer(bool positive, std::uint64_t significand);
  double decimal(bool positive, std::uint64_t significand, std::int32_t exponent);
  double scaled(bool positive, std::uint64_t significand, std::int32_t exp);
  double exponent(bool positive, std::uint64_t significand, std::int32_t starting);
  double from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) const;
  void skip_number();
  void read_unit();
  std::size_t variant_name(std::span<const std::string_view> names);
  bool digit_next() const;

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  int depth_left_ = MAX_NESTING;
  std::string scratch_;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  else if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}

template <class T>
void read_value(Parser& p, T& out);

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
void read_members(Parser& p, T& out) {
  std::array<bool, field_count<T>()> seen{};
  std::string key;
  bool first = true;
  while (p.next_key(first, key)) {
    bool known = std::apply(
        [&](const auto&... field) {
          std::size_t i = 0;
          auto take = [&](const auto& f) {
            if (seen[i]) p.fail_duplicate(f.key);
            seen[i] = true;
            p.colon();
            read_value(p, out.*(f.member));
          };
          return ((key == field.key ? (take(field), true) : (++i, false)) || ...);
        },
        Record<T>::fields);
    if (!known) {
      p.colon();
      p.skip_value();
    }
  }
  p.close();
  std::apply(
      [&](const auto&... field) {
        std::size_t i = 0;
        ((field.presence == Presence::Required && !seen[i] ? p.fail_missing(field.key) : void(), ++i),
         ...);
      },
      Record<T>::fields);
}

template <class T>
constexpr bool positional_complete() {
  if constexpr (requires { Record<T>::positional_complete; }) {
    return Record<T>::positional_complete;
  } else {
    return false;
  }
}

// Which fields the positional form may leave off once its array has ended: a
// defaulted field, and an optional field that only leavable fields follow;
// none when the record's positional form is complete.
template <class T>
constexpr auto leavable_fields() {
  std::array<Presence, field_count<T>()> presence{};
  std::apply([&](const auto&... f) {
    std::size_t i = 0;
    ((presence[i++] = f.presence), ...);
  }, Record<T>::fields);
  std::array<bool, field_count<T>()> leavable{};
  if (positional_complete<T>()) return leavable;
  bool rest_leavable = true;
  for (std::size_t i = presence.size(); i-- > 0;) {
    leavable[i] = presence[i] == Presence::Defaulted ||
                  (presence[i] == Presence::Optional && rest_leavable);
    rest_leavable = rest_leavable && leavable[i];
  }
  return leavable;
}

// Positional form: values in field order; the array may end early where only
// leavable fields are missing.
template <class T>
void read_elements(Parser& p, T& out) {
  static constexpr auto leavable = leavable_fields<T>();
  bool first = true;
  bool ended = false;
  std::apply(
      [&](const auto&... field) {
        std::size_t i = 0;
        auto take = [&](const auto& f) {
          ended = ended || !p.next_element(first);
          if (!ended) {
            read_value(p, out.*(f.member));
          } else if (!leavable[i]) {
            p.fail_length(i, Record<T>::description, field_count<T>());
          }
          ++i;
        };
        (take(field), ...);
      },
      Record<T>::fields);
  p.end_array();
}

template <class T>
void read_record(Parser& p, T& out) {
  std::uint8_t c = p.value_start();
  if (c == '{') {
    p.enter();
    p.eat();
    read_members(p, out);
    p.leave();
  } else if (c == '[' && Record<T>::positional) {
    p.enter();
    p.eat();
    read_elements(p, out);
    p.leave();
  } else {
    p.invalid_type(Record<T>::description);
  }
}

template <class E>
constexpr auto variant_names() {
  constexpr auto& variants = Enumeration<E>::variants;
  std::array<std::string_view, variants.size()> names{};
  for (std::size_t i = 0; i < variants.size(); ++i) names[i] = variants[i].name;
  return names;
}

template <class T>
void read_value(Parser& p, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    p.read_string(out, "a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    out = p.read_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out = static_cast<T>(p.read_unsigned(std::numeric_limits<T>::max(), unsigned_name<T>()));
  } else if constexpr (is_optional<T>::value) {
    out.reset();
    if (!p.skip_null()) read_value(p, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    if (p.value_start() != '[') p.invalid_type("a sequence");
    p.enter();
    p.eat();
    bool first = true;
    while (p.next_element(first)) read_value(p, out.emplace_back());
    p.close();
    p.leave();
  } else if constexpr (std::is_same_v<T, boost::asio::ip::address>) {
    out = p.read_address();
  } else if constexpr (std::is_same_v<T, boost::asio::ip::address_v4>) {
    out = p.read_address_v4();
  } else if constexpr (Enumerated<T>) {
    static constexpr auto names = variant_names<T>();
    out = Enumeration<T>::variants[p.read_variant(names)].value;
  } else {
    static_assert(Described<T>, "no JSON reading rule for this type");
    read_record(p, out);
  }
}

}  // namespace detail

// The error for a failure met while reading `input`.
kelvo::Error read_error(std::span<const std::uint8_t> input, const detail::Failure& failure);

// Reads one T from the whole input, or throws one kelvo::Error.
template <class T>
T read(std::span<const std::uint8_t> input) {
  detail::Parser parser(input);
  T out{};
  try {
    detail::read_value(parser, out);
    parser.finish();
  } catch (const detail::Failure& failure) {
    throw read_error(input, failure);
  }
  return out;
}

template <class T>
T read(std::string_view text) {
  return read<T>(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kelvo::json
