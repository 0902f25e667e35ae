// The command tree of kelvo-cli: names, abouts, options and their help, in
// the order they are listed. Parsing and the help and usage texts both read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvo::cli {

enum class ValueType { Text, Path, U32, U64, Usize };

struct OptionSpec {
  enum class Kind { Flag, Value, List };
  std::string long_name;  // without the leading "--"
  char short_name = 0;    // 0 for none
  Kind kind = Kind::Value;
  std::string value_name;
  ValueType type = ValueType::Text;
  std::optional<std::string> default_value;
  bool required = false;
  char delimiter = 0;  // lists only: each value is also split at this character
  std::string help;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string long_about;  // empty when the same as `about`
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> subcommands;
  bool version = false;  // -V/--version (top level only)
};

inline constexpr const char* VERSION = "2.0.0-alpha.1";

const CommandSpec& build_cli_command();

// Help text of the command at `path` (names below the top level); `long_form`
// for --help, which shows the long about.
std::string render_help(const std::string& program, const std::vector<std::string>& path, bool long_form);
// "Usage: ..." line (without line break) of the command at `path`.
std::string render_usage(const std::string& program, const std::vector<std::string>& path);

}  // namespace kelvo::cli
