// The Windows rules for command lines and paths, as pure functions.
//
// A Windows program receives one command line and splits it into arguments
// itself; the standard splitting takes white space outside double quotes as
// a separator, `\"` as a literal quote, and backslashes literally unless they
// precede a quote, where each pair stands for one backslash. Quoting an
// argument reverses that splitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::process {

enum class Quoting {
  WhenNeeded,  // only an empty argument or one with a space or tab
  Always,
};

// One argument as it is written into a command line: a double quote inside
// it is preceded by a backslash, backslashes that precede a double quote
// (also the closing one) are doubled, and it is enclosed in double quotes
// when `quoting` asks for it.
std::string quote_windows_argument(std::string_view arg, Quoting quoting = Quoting::WhenNeeded);

enum class PathStyle { Windows, Posix };

// The rules of the system this build runs on.
#ifdef _WIN32
inline constexpr PathStyle HOST_PATH_STYLE = PathStyle::Windows;
#else
inline constexpr PathStyle HOST_PATH_STYLE = PathStyle::Posix;
#endif

// Windows: a prefix (a drive "C:", a share "\\server\share", a "\\?\" or
// "\\.\" form) and a root; a drive needs a separator after it, the other
// prefixes bring their root with them. "\" and "/" both separate, except
// after "\\?\". Posix: a leading "/".
bool path_is_absolute(std::string_view path, PathStyle style);

// The text after the last "." of the path's file name (its last component,
// separators at the end and "." components left out). Nothing when there is
// no file name (a prefix or root alone, ".."), no "." in it, or only a
// leading one (".profile").
std::optional<std::string_view> path_extension(std::string_view path, PathStyle style);

}  // namespace kelvo::process
