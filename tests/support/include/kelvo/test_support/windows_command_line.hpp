// How a Windows program splits the arguments of its command line (after the
// program name), for checking what our quoting hands over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::test_support {

// White space outside double quotes separates; a double quote toggles
// quoting, and two of them inside quotes stand for one; 2n backslashes before
// a double quote stand for n backslashes, 2n + 1 for n and a literal quote;
// other backslashes are literal.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace kelvo::test_support
