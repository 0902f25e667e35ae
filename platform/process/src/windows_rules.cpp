/*
 * Implements Windows command-line quoting and the path checks the process code needs, without
 * asking the operating system. windows_prefix classifies the leading drive, share, device or
 * verbatim part of a path into a Prefix. path_is_absolute and path_extension both build on that
 * prefix's length, disk and verbatim flags. quote_windows_argument stands apart from them and
 * works only by counting runs of backslashes.
 */
#include "kelvo/process/windows_rules.hpp"

namespace kelvo::process {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The leading part of a Windows path that names a drive, share or device.
struct Prefix {
  std::size_t length = 0;  // 0: none
  bool disk = false;       // a plain drive "C:", which needs a separator to be rooted
  bool verbatim = false;   // "\\?\": only "\" separates, "." is taken literally
};

// Where the component that starts at `from` ends.
std::size_t component_end(std::string_view p, std::size_t from, bool verbatim) {
  for (std::size_t i = from; i < p.size(); ++i) {
    if (p[i] == '\\' || (!verbatim && p[i] == '/')) return i;
  }
  return p.size();
}

// "\\server\share" from `from` on (the two leading separators already
// passed); none unless both parts have a name.
Prefix share_prefix(std::string_view p, std::size_t from, bool verbatim) {
  std::size_t server_end = component_end(p, from, verbatim);
  if (server_end == from || server_end == p.size()) return {};
  std::size_t share_end = component_end(p, server_end + 1, verbatim);
  if (share_end == server_end + 1) return {};
  return {share_end, false, verbatim};
}

Prefix windows_prefix(std::string_view p) {
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    // Verbatim paths come in three forms: a UNC share, a drive, or any other name such as a
    // volume, which becomes the prefix up to the next backslash.
    if (p.starts_with("\\\\?\\")) {
      std::string_view rest = p.substr(4);
      if (rest.starts_with("UNC\\")) {
        Prefix share = share_prefix(p, 8, true);
        return share.length ? share : Prefix{p.size(), false, true};
      }
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\')) {
        // The prefix ends after \\?\C:, which is six bytes, so the backslash that follows stays
        // with the rest of the path.
        return {6, false, true};
      }
      return {component_end(p, 4, true), false, true};
    }
    if (p.size() >= 4 && p[2] == '.' && is_separator(p[3])) return {component_end(p, 4, false)};
    return share_prefix(p, 2, false);
  }
  // Only ASCII letters count as drives, so 1:/setup.exe has no prefix.
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return {2, true, false};
  return {};
}

}  // namespace

std::string quote_windows_argument(std::string_view arg, Quoting quoting) {
  // Only a space or a tab forces quotes. An empty argument is quoted as "" so that it still
  // arrives as an argument.
  const bool quote = quoting == Quoting::Always || arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  // Backslashes are held back until the next character shows whether they stand before a quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Before a quote, each held backslash is doubled and one more escapes the quote itself: a\"b
      // becomes a\\\"b.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  if (quote) {
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

bool path_is_absolute(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return path.starts_with('/');
  Prefix prefix = windows_prefix(path);
  if (prefix.length == 0) return false;
  // A drive prefix is rooted only when a separator follows at index 2: C:\x is absolute, while C:x
  // and C: are not. Share, device and verbatim prefixes are always rooted.
  return !prefix.disk || (path.size() > 2 && is_separator(path[2]));
}

std::optional<std::string_view> path_extension(std::string_view path, PathStyle style) {
  bool verbatim = false;
  if (style == PathStyle::Windows) {
    Prefix prefix = windows_prefix(path);
    // The prefix never counts as a file name, so under the Windows style \\server\share.exe has no
    // extension.
    path.remove_prefix(prefix.length);
    verbatim = prefix.verbatim;
  }
  // A '/' separates except in verbatim paths; a backslash separates only in the Windows style.
  auto separates = [&](char c) { return c == '/' ? !verbatim : c == '\\' && style == PathStyle::Windows; };
  std::string_view name;
  for (;;) {
    while (!path.empty() && separates(path.back())) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !separates(path[start - 1])) --start;
    name = path.substr(start);
    // A trailing "." component is dropped and the search repeats on what comes before it, so
    // /tmp/setup.exe/. yields setup.exe. Verbatim paths keep "." as the name.
    if (name != "." || verbatim) break;
    path.remove_suffix(1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // No dot, or only a leading dot (.exe), means no extension; a trailing dot gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace kelvo::process
