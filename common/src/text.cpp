/*
 * Trims Unicode white space, parses bounded unsigned decimals, lowercases ASCII, and converts
 * between UTF-8 and UTF-16 or checks and repairs UTF-8. decode_utf8 drives every UTF-8 reader: it
 * returns one code point or the length of a broken prefix to skip. utf16_from_utf8 and utf8_lossy
 * put a replacement in place of each broken run, while is_utf8 stops at the first. append_utf8 is
 * the encoder utf8_from_utf16 uses after joining surrogate pairs.
 */
#include "kelvo/common/text.hpp"

#include <array>

namespace kelvo {

namespace {

// Length of the Unicode White_Space character that starts (or, with
// `from_end`, ends) `s`; 0 when there is none.
std::size_t white_space_len(std::string_view s, bool from_end) {
  static constexpr std::array<std::string_view, 19> MULTI_BYTE = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char edge = from_end ? s.back() : s.front();
  // Space and tab through carriage return are single-byte white space, checked before the
  // multi-byte table.
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view ws : MULTI_BYTE) {
    if (from_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

// The sequence that starts a non-empty `s`: a whole well-formed one with its
// code point, or the longest start of one that breaks off (at least one byte).
struct Utf8Sequence {
  char32_t cp;
  std::size_t length;
  bool valid;
};

Utf8Sequence decode_utf8(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1, true};
  // Continuation bytes, 0xC0, 0xC1 and 0xF5 and above never start a sequence and give a one-byte
  // invalid result.
  const std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0) return {0xFFFD, 1, false};
  // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
  const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  // Keeps the lead byte's payload bits: for len 3 the mask is 0xFF >> 4 = 0x0F.
  char32_t cp = c & (0xFF >> (len + 1));
  std::size_t good = 1;
  for (; good < len && good < s.size(); ++good) {
    const auto n = static_cast<unsigned char>(s[good]);
    if (good == 1 ? (n < lo || n > hi) : (n < 0x80 || n > 0xBF)) break;
    cp = (cp << 6) | (n & 0x3F);
  }
  // good counts the bytes that fit, so "\xE2\x28" yields length 1 and the 0x28 is read again as
  // its own sequence.
  if (good != len) return {0xFFFD, good, false};
  return {cp, len, true};
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

DecimalParse parse_unsigned_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  // One leading plus is allowed; a lone "+" is reported as an invalid digit.
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  if (digits.empty()) return {std::nullopt, "invalid digit found in string"};
  // Digit by digit, the first fault decides: "300x" is too large for a byte.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checking before multiplying keeps value from overflowing: with max 255 and "256", value 25
    // exceeds (255 - 6) / 10 = 24, so it is too large; digit > max also keeps max - digit from
    // wrapping when max is below 9.
    if (digit > max || value > (max - digit) / 10) return {std::nullopt, "number too large to fit in target type"};
    value = value * 10 + digit;
  }
  return {value, {}};
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::u16string utf16_from_utf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Utf8Sequence seq = decode_utf8(s);
    char32_t cp = seq.cp;
    s.remove_prefix(seq.length);
    // Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    const Utf8Sequence seq = decode_utf8(s);
    if (!seq.valid) return false;
    s.remove_prefix(seq.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Utf8Sequence seq = decode_utf8(s);
    if (seq.valid) {
      // Valid sequences are copied unchanged; each broken run, whatever its length, becomes one
      // three-byte replacement.
      out.append(s.substr(0, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(seq.length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The encoded length follows the size of cp: 0xE9 is under 0x800 and becomes 0xC3 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::string> utf8_from_utf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A low surrogate with no high one before it, or a high one not followed by a low one, makes
    // the whole result empty.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace kelvo
