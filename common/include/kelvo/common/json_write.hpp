// Compact JSON writer: no white space, keys in the order they are written,
// strings with the standard escapes (non-ASCII stays UTF-8), byte strings as
// arrays of decimal numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

}  // namespace kelvo::json
