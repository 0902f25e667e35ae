// Texts of HTTP replies: status lines as users read them, and reply bodies
// turned into UTF-8 text for error messages.
#include "http_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kelvo/backend/backend_client.hpp"
#include "text_encoding.hpp"

namespace kelvo::backend {

namespace {

// The registered reason phrases.
constexpr std::pair<std::uint16_t, std::string_view> REASONS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Compares byte by byte, folding only ASCII A to Z to lower case; other bytes must match exactly.
// Strings of different lengths never match, because this form of std::equal also checks the
// lengths.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Strips only spaces and tabs from both ends. CR, LF and other white space are kept.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Whatever comes before the first ';' (the media type) is never examined. If there is no ';',
  // there is no charset.
  std::size_t semi = content_type.find(';');
  // Each pass takes one parameter. `semi` is an offset into `rest`, and `content_type` becomes
  // `rest` below, so the next substr(semi + 1) starts just past the ';' that ended this parameter.
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, semi));
    content_type = rest;
    std::size_t eq = param.find('=');
    // A parameter without '=' or with another name is skipped, and the first parameter named
    // charset in any case wins. For example, "text/plain; foo=bar; Charset=\"utf-8\"" skips foo
    // and yields utf-8.
    if (eq == std::string_view::npos || !iequals(trim_ows(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    // Quotes are removed only when they enclose the whole value, so a lone '"' stays in the
    // result.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// Searches the table linearly. For example, 404 gives "404 Not Found" and an unlisted 299 gives
// "299 <unknown status code>".
std::string status_text(std::uint16_t code) {
  auto it = std::find_if(std::begin(REASONS), std::end(REASONS),
                         [code](const auto& r) { return r.first == code; });
  return fmt::format("{} {}", code, it == std::end(REASONS) ? "<unknown status code>" : it->second);
}

std::string decode_body_text(std::span<const std::uint8_t> body, std::string_view content_type) {
  auto charset = charset_of(content_type);
  // A missing charset, or a label that is not in the table, falls back to UTF-8. For example,
  // "charset=latin1" maps to windows-1252 and is decoded by that table's own decoder.
  std::optional<std::string_view> encoding = charset ? encoding_for_label(*charset) : std::nullopt;
  return decode_as(encoding.value_or("UTF-8"), body);
}

}  // namespace kelvo::backend
