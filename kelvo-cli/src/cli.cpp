// Command-line parsing: CLI11 splits the arguments over the command tree;
// the checks and every message the user sees are ours.
#include "kelvo/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>

#include "kelvo/cli/command_tree.hpp"

namespace kelvo::cli {

namespace {

using Kind = OptionSpec::Kind;

// One command of the tree bound to its CLI11 app and to the values it collects.
struct Bound {
  // Points into the tree from build_cli_command.
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  // Every value option gets an entry when bound, even if never given, so later lookups with at()
  // cannot miss.
  std::map<std::string, std::vector<std::string>> values;  // by long name, every occurrence
  // How many times each flag was given.
  std::map<std::string, std::int64_t> flags;
  // Occurrences of -v at this command's own level only.
  std::int64_t verbose = 0;
  // One per subcommand, in the tree's order.
  std::vector<std::unique_ptr<Bound>> subs;
};

struct UsageError {
  std::string message;  // after "error: "
  // Names below the top level of the command whose usage line follows the message.
  std::vector<std::string> path;
};

// Mirrors the spec into CLI11, recursively. Value options collect every occurrence with no type,
// so duplicates and number checks are left to check() and its wording. Extras are allowed so
// leftover words reach check() too.
void bind(Bound& b, CLI::App& app, const CommandSpec& spec) {
  b.spec = &spec;
  b.app = &app;
  app.allow_extras(true);
  app.set_help_flag("-h");
  // -h gives the short help and --help the long help; parse_args tells them apart by which
  // exception is raised.
  app.set_help_all_flag("--help");
  app.add_flag("-v,--verbose", b.verbose);
  for (const auto& o : spec.options) {
    std::string names = (o.short_name ? fmt::format("-{},", o.short_name) : std::string()) + "--" + o.long_name;
    if (o.kind == Kind::Flag) {
      app.add_flag(names, b.flags[o.long_name]);
    } else {
      app.add_option(names, b.values[o.long_name])
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
  for (const auto& sub : spec.subcommands) {
    auto child = std::make_unique<Bound>();
    bind(*child, *app.add_subcommand(sub.name, sub.about), sub);
    b.subs.push_back(std::move(child));
  }
  // One subcommand at most: the name of another one after it is an
  // unexpected argument of the one named, not a second command to run.
  if (!spec.subcommands.empty()) app.require_subcommand(0, 1);
}

// The chain of commands that were named, from the top.
std::vector<Bound*> selected_chain(Bound& top) {
  // Walks down one level at a time, following the subcommand CLI11 marked as parsed;
  // require_subcommand(0, 1) allows at most one per level. chain[0] is always the top command.
  std::vector<Bound*> chain{&top};
  while (true) {
    Bound* cur = chain.back();
    Bound* next = nullptr;
    for (auto& s : cur->subs) {
      if (s->app->parsed()) next = s.get();
    }
    if (!next) return chain;
    chain.push_back(next);
  }
}

// Names of chain[1..upto], clamped to the chain's length. For example, a chain of top, killswitch
// and enable with upto 1 gives {"killswitch"}.
std::vector<std::string> path_of(const std::vector<Bound*>& chain, size_t upto) {
  std::vector<std::string> path;
  for (size_t i = 1; i <= upto && i < chain.size(); ++i) path.push_back(chain[i]->spec->name);
  return path;
}

const OptionSpec* find_option(const CommandSpec& spec, std::string_view name) {
  for (const auto& o : spec.options) {
    // A one-character name also matches the short letter.
    if (o.long_name == name || (name.size() == 1 && o.short_name == name[0])) return &o;
  }
  return nullptr;
}

std::string option_display(const OptionSpec& o) {
  if (o.kind == Kind::Flag) return "--" + o.long_name;
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

// Decimal with an optional leading "+", in the forms the users of this tool
// already know from its earlier releases.
template <class T>
std::optional<std::string> parse_unsigned(std::string_view s, T& out, bool signed_range) {
  // "+" is always accepted and "-" only with signed_range. So for U64 and Usize "-5" is an invalid
  // digit, while for U32 it reports "-5 is not in 0..=4294967295" and "-0" gives 0.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || (signed_range && digits[0] == '-'))) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Tested on `s`, not on `digits`, so a lone "+" is reported as an invalid digit rather than as
  // empty.
  if (s.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range ||
      (signed_range && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + negative)) {
    return "number too large to fit in target type";
  }
  if (negative && v != 0) {
    return fmt::format("-{} is not in 0..={}", v, std::numeric_limits<T>::max());
  }
  // Range of the target type. For example, "4294967296" for U32 gives "4294967296 is not in
  // 0..=4294967295".
  if (v > std::numeric_limits<T>::max()) {
    return fmt::format("{} is not in 0..={}", v, std::numeric_limits<T>::max());
  }
  out = static_cast<T>(v);
  return std::nullopt;
}

// Only U32 is read with the signed range; Text and Path values are never checked. The parsed
// numbers are discarded, since only the message matters here.
std::optional<std::string> check_number(const OptionSpec& o, const std::string& v) {
  std::uint32_t u32;
  std::uint64_t u64;
  std::size_t usize;
  switch (o.type) {
    case ValueType::U32: return parse_unsigned(v, u32, true);
    case ValueType::U64: return parse_unsigned(v, u64, false);
    case ValueType::Usize: return parse_unsigned(v, usize, false);
    default: return std::nullopt;
  }
}

// The values of one command after defaults, with list values split.
struct Values {
  // Read only after check() has passed, so given values are known to be valid.
  const Bound& b;
  std::string text(const std::string& name) const {
    const auto& v = b.values.at(name);
    if (!v.empty()) return v.front();
    // Given value first, then the spec's default, then "".
    return find_option(*b.spec, name)->default_value.value_or("");
  }
  std::optional<std::string> optional(const std::string& name) const {
    const auto& v = b.values.at(name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
  // Each occurrence is split at the option's delimiter, empty pieces kept. For example, with ','
  // the text "a,,b" gives "a", "", "b".
  std::vector<std::string> list(const std::string& name) const {
    const OptionSpec* o = find_option(*b.spec, name);
    std::vector<std::string> out;
    for (const auto& v : b.values.at(name)) {
      if (!o->delimiter) {
        out.push_back(v);
        continue;
      }
      size_t start = 0;
      while (true) {
        size_t at = v.find(o->delimiter, start);
        out.push_back(v.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
      }
    }
    return out;
  }
  bool flag(const std::string& name) const { return b.flags.at(name) > 0; }
  template <class T>
  T number(const std::string& name) const {
    T v{};
    // Errors are ignored because check() has already rejected bad given values; a default that
    // failed to parse would give T{}.
    parse_unsigned(text(name), v, false);
    return v;
  }
};

Commands build_commands(const std::vector<Bound*>& chain) {
  // chain[1] is the command named under the top.
  const Bound& cmd = *chain[1];
  Values v{cmd};
  const std::string& name = cmd.spec->name;
  if (name == "probe") return commands::Probe{v.text("relay"), v.number<std::uint64_t>("timeout")};
  if (name == "bench") return commands::Bench{v.number<std::uint32_t>("rounds"), v.number<std::size_t>("size")};
  if (name == "keygen") return commands::Keygen{std::filesystem::path(v.text("output"))};
  if (name == "wg") {
    return commands::Wg{WgArgs{std::filesystem::path(v.text("config")), v.optional("backend-url"),
                               v.optional("front-sni"), v.list("backend-resolve"), v.text("wg-tun-name"),
                               v.number<std::uint64_t>("wg-creds-timeout-secs"), v.text("wg-dns-upstream"),
                               v.flag("wg-no-dns-proxy")}};
  }
  if (name == "wg-prewarm") return commands::WgPrewarm{v.text("wg-tun-name")};
  // Only killswitch and dns-leak-block reach here. check() has required their subcommand, so
  // chain[2] exists.
  const Bound& sub = *chain[2];
  Values s{sub};
  const std::string& action = sub.spec->name;
  if (name == "killswitch") {
    if (action == "enable") {
      return commands::Killswitch{KillswitchEnable{
          killswitch_cmd::EnableArgs{s.list("relay-ips"), s.optional("tun-interface"), s.list("extra-lan-cidr")}}};
    }
    if (action == "disable") return commands::Killswitch{KillswitchDisable{}};
    // Any killswitch action other than enable or disable is status.
    return commands::Killswitch{KillswitchStatus{}};
  }
  // Any command not matched above is taken as dns-leak-block.
  if (action == "enable") {
    return commands::DnsLeakBlock{DnsLeakBlockEnable{dns_leak_block_cmd::EnableArgs{s.list("underlay-adapters")}}};
  }
  return commands::DnsLeakBlock{DnsLeakBlockDisable{}};
}

// Usage errors exit with status 2, printed to stderr, and show the usage of the command in e.path.
ParseExit usage_error(const std::string& program, const UsageError& e) {
  return ParseExit{2,
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", e.message,
                               render_usage(program, e.path)),
                   true};
}

// Everything the arguments must satisfy once CLI11 has placed them.
std::optional<UsageError> check(const std::vector<Bound*>& chain, const std::string& program) {
  // Level by level from the top, the first failure wins. At each level the checks run in order:
  // leftover words, then repeated or invalid values, then missing required options.
  for (size_t i = 0; i < chain.size(); ++i) {
    const Bound& b = *chain[i];
    auto extras = b.app->remaining();
    if (!extras.empty()) {
      const std::string& first = extras.front();
      // A leftover word counts as a subcommand only at the last level of a command that has
      // subcommands, and only if it does not start with "-". For example, "killswitch frob" gives
      // "unrecognized subcommand 'frob'".
      bool as_command = !b.spec->subcommands.empty() && i + 1 == chain.size() && first.rfind("-", 0) != 0;
      return UsageError{as_command ? fmt::format("unrecognized subcommand '{}'", first)
                                   : fmt::format("unexpected argument '{}' found", first),
                        path_of(chain, i)};
    }
    for (const auto& o : b.spec->options) {
      if (o.kind != Kind::Value) continue;
      const auto& vals = b.values.at(o.long_name);
      if (vals.size() > 1) {
        return UsageError{fmt::format("the argument '{}' cannot be used multiple times", option_display(o)),
                          path_of(chain, i)};
      }
      if (vals.size() == 1) {
        if (auto why = check_number(o, vals.front())) {
          return UsageError{fmt::format("invalid value '{}' for '{}': {}", vals.front(), option_display(o), *why),
                            path_of(chain, i)};
        }
      }
    }
    std::string missing;
    for (const auto& o : b.spec->options) {
      if (o.required && b.values.at(o.long_name).empty()) missing += "\n  " + option_display(o);
    }
    if (!missing.empty()) {
      return UsageError{"the following required arguments were not provided:" + missing, path_of(chain, i)};
    }
  }
  // A last command that still has subcommands means none was named. The message lists them plus
  // "help", under the full command name.
  const Bound& last = *chain.back();
  if (!last.spec->subcommands.empty()) {
    std::string names;
    for (const auto& s : last.spec->subcommands) names += s.name + ", ";
    names += "help";
    std::string full = program;
    for (const auto& p : path_of(chain, chain.size())) full += " " + p;
    return UsageError{
        fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", full, names),
        path_of(chain, chain.size())};
  }
  return std::nullopt;
}

// Flags take no value: "--verbose=yes", "-v=yes" and the like are refused
// whatever the value, with the usage of the command they were given to.
// An empty value after "=" ("--wg-tun-name=") is the empty text: it is
// handed on as an argument of its own, where CLI11 would take the next
// argument for the value.
std::optional<UsageError> attached_values(std::vector<std::string>& args) {
  // Follows subcommand words to know which command's flags apply. Scanning stops at "--", after
  // which everything is a plain argument.
  const CommandSpec* cmd = &build_cli_command();
  std::vector<std::string> path;
  // "--NAME" of the flag that `name` (a long name, or one letter) stands
  // for in this command: those every command has, and its own.
  auto flag_named = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "verbose" || name == "v") return "--verbose";
    if (name == "help" || name == "h") return "--help";
    if (cmd->version && (name == "version" || name == "V")) return "--version";
    const OptionSpec* o = find_option(*cmd, name);
    if (o && o->kind == Kind::Flag) return "--" + o->long_name;
    return std::nullopt;
  };
  auto refused = [&](const std::string& flag, std::string_view value) {
    return UsageError{fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, flag),
                      path};
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      if (eq == std::string_view::npos) continue;
      // Any value attached to a flag is refused, empty or not. For example, "--verbose=yes" or
      // "--verbose=".
      if (auto flag = flag_named(a.substr(2, eq - 2))) return refused(*flag, a.substr(eq + 1));
      // "--wg-tun-name=" becomes "--wg-tun-name" followed by "". The pre-increment skips the
      // inserted element, and eq > 2 leaves "--=" alone.
      if (eq > 2 && eq + 1 == a.size()) {
        args[i].pop_back();
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(++i), std::string());
      }
    } else if (a.starts_with("-")) {
      // A run of short flags; a letter that takes a value takes the rest.
      for (std::size_t k = 1; k < a.size(); ++k) {
        // Checks letters until the first one that is not a flag. For example, "-v=1" is refused,
        // while in "-vx" a value-taking x ends the scan.
        auto flag = flag_named(a.substr(k, 1));
        if (!flag) break;
        if (k + 1 < a.size() && a[k + 1] == '=') return refused(*flag, a.substr(k + 2));
      }
    } else {
      // Only commands without value options have subcommands, so a word
      // here names one or is left to the parser.
      auto it = std::find_if(cmd->subcommands.begin(), cmd->subcommands.end(),
                             [&](const CommandSpec& c) { return c.name == a; });
      if (it != cmd->subcommands.end()) {
        cmd = &*it;
        path.push_back(it->name);
      }
    }
  }
  return std::nullopt;
}

// `help [NAMES...]` in the place of a subcommand prints the help of the
// command those names lead to. Only commands without value options have
// subcommands, so every word up to `help` is a command name.
std::optional<ParseOutcome> run_help(const std::vector<std::string>& args, const std::string& program) {
  // Follows command words, skipping dash arguments. It gives up (nullopt) at a leaf command or an
  // unknown word, leaving that word to the normal parse.
  const CommandSpec* cmd = &build_cli_command();
  std::vector<std::string> path;
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("-", 0) == 0) continue;
    if (cmd->subcommands.empty()) return std::nullopt;
    if (a == "help") break;
    auto it = std::find_if(cmd->subcommands.begin(), cmd->subcommands.end(),
                           [&](const CommandSpec& c) { return c.name == a; });
    if (it == cmd->subcommands.end()) return std::nullopt;
    path.push_back(a);
    cmd = &*it;
  }
  // No "help" word was reached.
  if (i == args.size()) return std::nullopt;
  std::vector<std::string> owner = path;
  // Each name after "help" must name a subcommand. For example, "killswitch help enable" gives the
  // long help of killswitch enable, and an unknown name is a usage error for the command owning
  // "help".
  for (++i; i < args.size(); ++i) {
    const std::string& name = args[i];
    auto it = std::find_if(cmd->subcommands.begin(), cmd->subcommands.end(),
                           [&](const CommandSpec& c) { return c.name == name; });
    if (it == cmd->subcommands.end()) {
      return usage_error(program, {fmt::format("unrecognized subcommand '{}'", name), owner});
    }
    path.push_back(name);
    cmd = &*it;
  }
  return ParseExit{0, render_help(program, path, true), false};
}

}  // namespace

ParseOutcome parse_args(std::vector<std::string> args) {
  // Only the file name: "/usr/bin/kelvo-cli" gives "kelvo-cli".
  std::string program = args.empty() ? "kelvo-cli" : std::filesystem::path(args.front()).filename().string();
  const CommandSpec& tree = build_cli_command();
  // No arguments: the short top-level help goes to stderr with status 2.
  if (args.size() <= 1) return ParseExit{2, render_help(program, {}, false), true};
  // Both pre-passes run on the raw arguments before CLI11, since CLI11 would take these forms its
  // own way.
  if (auto err = attached_values(args)) return usage_error(program, *err);
  if (auto help = run_help(args, program)) return *help;

  CLI::App app(tree.about, tree.name);
  Bound top;
  bind(top, app, tree);
  // Only the top command gets -V/--version.
  app.set_version_flag("-V,--version", std::string(VERSION));

  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  try {
    app.parse(rest);
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, fmt::format("{} {}\n", tree.name, VERSION), false};
  } catch (const CLI::CallForHelp&) {
    auto chain = selected_chain(top);
    // The shallowest command given -h decides whose help is shown. If none recorded it, the
    // deepest named command's help is shown.
    for (size_t i = 0; i < chain.size(); ++i) {
      if (chain[i]->app->get_help_ptr()->count() > 0) {
        return ParseExit{0, render_help(program, path_of(chain, i), false), false};
      }
    }
    return ParseExit{0, render_help(program, path_of(chain, chain.size()), false), false};
  } catch (const CLI::CallForAllHelp&) {
    auto chain = selected_chain(top);
    for (size_t i = 0; i < chain.size(); ++i) {
      if (chain[i]->app->get_help_all_ptr()->count() > 0) {
        return ParseExit{0, render_help(program, path_of(chain, i), true), false};
      }
    }
    return ParseExit{0, render_help(program, path_of(chain, chain.size()), true), false};
  } catch (const CLI::ArgumentMismatch& e) {
    // "<name>: ..." — a value option given without its value.
    auto chain = selected_chain(top);
    std::string what = e.what();
    // The option's name is taken from the text before the first ':', with its leading dashes
    // stripped.
    std::string name = what.substr(0, what.find(':'));
    while (!name.empty() && name.front() == '-') name.erase(0, 1);
    const OptionSpec* o = find_option(*chain.back()->spec, name);
    std::string shown = o ? option_display(*o) : name;
    return usage_error(program, {fmt::format("a value is required for '{}' but none was supplied", shown),
                                 path_of(chain, chain.size())});
  } catch (const CLI::ParseError& e) {
    auto chain = selected_chain(top);
    return usage_error(program, {e.what(), path_of(chain, chain.size())});
  }

  auto chain = selected_chain(top);

  // A command that needs a subcommand and was given nothing after its name
  // answers with its help.
  const Bound& last = *chain.back();
  // -v or any leftover word after the command skips this, leaving check() to report the missing
  // subcommand or the unexpected word.
  if (chain.size() > 1 && !last.spec->subcommands.empty() && last.verbose == 0 && last.app->remaining().empty()) {
    return ParseExit{2, render_help(program, path_of(chain, chain.size()), false), true};
  }
  if (auto err = check(chain, program)) return usage_error(program, *err);

  Cli cli;
  // -v at any level turns verbose on.
  for (const Bound* b : chain) cli.verbose = cli.verbose || b->verbose > 0;
  cli.command = build_commands(chain);
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    // stdout is flushed explicitly because std::exit follows.
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    std::fflush(stdout);
    std::exit(exit->status);
  }
  return std::get<Cli>(std::move(outcome));
}

}  // namespace kelvo::cli
