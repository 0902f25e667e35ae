/*
 * Splits a command line into arguments by the Windows rules for quotes and backslashes; an empty
 * pair of quotes still yields an empty argument because it sets in_arg.
 */
#include "kelvo/test_support/windows_command_line.hpp"

namespace kelvo::test_support {

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      in_arg = true;
      if (i < line.size() && line[i] == '"') {
        // Example: three backslashes then a quote give n = 3, so one backslash and a literal
        // quote; with two, one backslash and the quote toggles quoting.
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      in_arg = true;
      // Inside quotes a doubled quote adds one literal quote and quoting stays on.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) args.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else {
      current += c;
      in_arg = true;
    }
    ++i;
  }
  if (in_arg) args.push_back(std::move(current));
  return args;
}

}  // namespace kelvo::test_support
