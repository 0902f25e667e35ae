/*
 * Builds compact JSON text in out_ through chained calls. need_comma_ records whether the next
 * item needs a leading comma. It is cleared after an opening bracket and after a key, so neither
 * the first member nor a key's value gets one, and it is set after every value and closing
 * bracket. Nesting and the pairing of begin and end calls are left to the caller; nothing checks
 * them.
 */
#include "kelvo/common/json_write.hpp"

#include <fmt/format.h>

namespace kelvo::json {

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// Written as an array of decimal numbers, so {1, 255} gives [1,255].
Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  separate();
  out_.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out_.push_back(',');
    out_ += std::to_string(b[i]);
  }
  out_.push_back(']');
  return *this;
}

}  // namespace kelvo::json
