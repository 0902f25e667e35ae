// The standard's encodings, each with its labels and the decoder that reads
// it. The legacy multi-byte encodings and most single-byte ones go through
// the C library's converter of the same encoding; those whose converter
// reads otherwise than the standard, or that have none, are decoded here:
// UTF-8, UTF-16, windows-1252 (which the standard also gives the ISO-8859-1
// and US-ASCII labels, and whose five unassigned bytes it maps to C1
// controls), replacement and x-user-defined.
#include "text_encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "kelvo/common/text.hpp"

namespace kelvo::backend {

namespace {

struct Encoding {
  std::string_view name;       // the standard's
  std::string_view converter;  // the C library's converter; empty: decoded here
  std::string_view labels;     // separated by single spaces, in lower case
};

// The standard's table of names and labels.
constexpr Encoding ENCODINGS[] = {
    {"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    // Legacy single-byte encodings.
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    // The same bytes as ISO-8859-8; only the assumed direction of the text differs.
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "WINDOWS-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "WINDOWS-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "WINDOWS-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "WINDOWS-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "WINDOWS-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "WINDOWS-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "WINDOWS-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "WINDOWS-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "WINDOWS-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    // Legacy multi-byte encodings; the standard reads GBK with the gb18030
    // decoder, Shift_JIS as Windows code page 932 and EUC-KR as 949.
    {"GBK", "GB18030", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"Big5", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "WINDOWS-31J", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
     "windows-949"},
    // Legacy miscellaneous encodings. Labels of encodings that could hide
    // ASCII in escape sequences name "replacement", whose whole text is one
    // U+FFFD.
    {"replacement", "", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "", "unicodefffe utf-16be"},
    {"UTF-16LE", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
};

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool lists(std::string_view labels, std::string_view label) {
  while (!labels.empty()) {
    std::size_t end = labels.find(' ');
    if (labels.substr(0, end) == label) return true;
    if (end == std::string_view::npos) break;
    labels.remove_prefix(end + 1);
  }
  return false;
}

const Encoding* find(std::string_view name) {
  for (const Encoding& e : ENCODINGS) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Bytes 0x80 to 0x9F of windows-1252; from 0xA0 on, a byte is its code point.
constexpr std::array<char16_t, 32> WINDOWS_1252_C1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    append_utf8(out, b >= 0x80 && b < 0xA0 ? WINDOWS_1252_C1[b - 0x80] : char32_t{b});
  }
  return out;
}

// Bytes from 0x80 on stand for the private-use code points U+F780 on.
std::string decode_x_user_defined(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) append_utf8(out, b < 0x80 ? char32_t{b} : 0xF780 + (b - 0x80));
  return out;
}

// Code units of two bytes; a surrogate without its partner, and an odd byte
// or a lead surrogate at the end, each become one U+FFFD.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::string out;
  std::optional<char32_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t unit = big_endian ? (char32_t{bytes[i]} << 8 | bytes[i + 1]) : (char32_t{bytes[i + 1]} << 8 | bytes[i]);
    const bool is_trail = unit >= 0xDC00 && unit <= 0xDFFF;
    if (lead) {
      char32_t first = *lead;
      lead.reset();
      if (is_trail) {
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out += REPLACEMENT;  // the unit is read on its own
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (is_trail) {
      out += REPLACEMENT;
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead || i < bytes.size()) out += REPLACEMENT;
  return out;
}

// Through the C library's converter, each byte it cannot read becoming
// U+FFFD; as UTF-8 should the converter be missing.
std::string decode_with(std::string_view converter, std::span<const std::uint8_t> bytes) {
  iconv_t cd = iconv_open("UTF-8", std::string(converter).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += REPLACEMENT;  // EILSEQ, or an incomplete sequence at the end
      ++in;
      --in_left;
    }
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back())) label.remove_suffix(1);
  const std::string lower = ascii_lowercase(label);
  for (const Encoding& e : ENCODINGS) {
    if (lists(e.labels, lower)) return e.name;
  }
  return std::nullopt;
}

std::string decode_as(std::string_view encoding, std::span<const std::uint8_t> bytes) {
  const Encoding* e = find(encoding);
  if (e && !e->converter.empty()) return decode_with(e->converter, bytes);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(REPLACEMENT);
  return utf8_lossy(bytes);
}

}  // namespace kelvo::backend
