// Compact JSON writer: no white space, keys in the order they are written,
// strings with the standard escapes (non-ASCII stays UTF-8), byte strings as
// arrays of decimal numbers. `to_json` writes a described record
// (json_record.hpp): its fields in declaration order, absent optional fields
// left out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kelvo/common/json_record.hpp"

namespace kelvo::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member of the enclosing object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Writer& number(T v) {
    separate();
    out_ += std::to_string(v);
    return *this;
  }
  Writer& bytes(std::span<const std::uint8_t> b);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// Appends `s` as a JSON string literal.
void append_escaped(std::string& out, std::string_view s);

template <class T>
void write_value(Writer& w, const T& value);

template <Described T>
void write_record(Writer& w, const T& record) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        auto member = [&](const auto& f) {
          const auto& value = record.*(f.member);
          if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>::value) {
            if (!value) return;
            w.key(f.key);
            write_value(w, *value);
          } else {
            w.key(f.key);
            write_value(w, value);
          }
        };
        (member(field), ...);
      },
      Record<T>::fields);
  w.end_object();
}

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.number(value);
  } else if constexpr (is_optional<T>::value) {
    if (value) write_value(w, *value);
    else w.null();
  } else if constexpr (requires { value.begin(); value.end(); }) {
    w.begin_array();
    for (const auto& element : value) write_value(w, element);
    w.end_array();
  } else if constexpr (Enumerated<T>) {
    for (const auto& v : Enumeration<T>::variants) {
      if (v.value == value) w.string(v.name);
    }
  } else if constexpr (requires { value.to_string(); }) {
    w.string(value.to_string());  // addresses in their standard text form
  } else {
    static_assert(Described<T>, "no JSON writing rule for this type");
    write_record(w, value);
  }
}

// The compact JSON text of one described record.
template <Described T>
std::string to_json(const T& record) {
  Writer w;
  write_record(w, record);
  return w.take();
}

}  // namespace kelvo::json
