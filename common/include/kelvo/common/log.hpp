// The logging facility: one line per event on standard output, filtered by
// level and target (the module path of the code that logs).
//
//   KLOG_INFO("kelvo_client::connection", fmt::format("Path {} marked dead", id),
//             kelvo::log::field("path_id", id), kelvo::log::text("reason", why));
//
// Arguments are only evaluated when the event passes the filter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelvo::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;  // already rendered
};

// A field shown bare (numbers, booleans, displayed values).
template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {name, value ? "true" : "false"};
  } else {
    return {name, fmt::format("{}", value)};
  }
}
// A text field shown in its debug form: double-quoted and escaped.
Field text(std::string_view name, std::string_view value);
// The debug form of a text: "..." with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view s);

// Text that came from outside (a server's reply, a peer's record), fit to go
// into a log line: every value given to `redact` replaced, cut after
// OUTSIDE_TEXT_MAX bytes with a note of how many were cut, and control
// characters escaped as in the debug form. `outside_quoted` gives the debug
// form itself.
inline constexpr std::size_t OUTSIDE_TEXT_MAX = 512;
std::string outside_text(std::string_view s);
std::string outside_quoted(std::string_view s);
// From now on `secret` (the user token) stands as "<redacted>" in every
// outside text. An empty value is ignored.
void redact(std::string secret);

// One parsed filter directive: a target prefix (empty for all) and a level.
struct Directive {
  std::string target;
  Level level = Level::Trace;
  bool has_span = false;  // narrowed by a span selector: never matches outside spans
};

// Parses one directive; returns the reason on failure.
struct DirectiveParse {
  std::optional<Directive> directive;
  std::string error;
};
DirectiveParse parse_directive(std::string_view text);

class Filter {
 public:
  // Directives from the environment variable's text, then the added default
  // level, which replaces any bare level from the variable. Each directive that
  // does not parse is reported through `warn` as "ignoring `{}`: {}".
  static Filter build(std::string_view env_value, Level default_level,
                      void (*warn)(std::string_view line));
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_ = Level::Info;
  Level max_ = Level::Info;
  std::vector<Directive> targets_;  // most specific first
};

// Installs the process-wide subscriber: filter from KELVO_LOG plus "info", or
// "debug" when verbose; colour when standard output is a terminal.
void init_logging(bool verbose);
// For tests and for programs that set the pieces themselves.
void install(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// The line as written without colour, for a given time (microseconds since the epoch).
std::string format_line(std::optional<std::int64_t> unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace kelvo::log

namespace kelvo {
// Writes `s` to standard output; whole lines never interleave with log lines.
void out(std::string_view s);
}  // namespace kelvo

#define KELVO_LOG_EVENT(lvl, target, ...)                                  \
  do {                                                                     \
    if (::kelvo::log::enabled(lvl, target)) ::kelvo::log::emit(lvl, target, __VA_ARGS__); \
  } while (0)
#define KLOG_ERROR(target, msg, ...) KELVO_LOG_EVENT(::kelvo::log::Level::Error, target, msg, {__VA_ARGS__})
#define KLOG_WARN(target, msg, ...) KELVO_LOG_EVENT(::kelvo::log::Level::Warn, target, msg, {__VA_ARGS__})
#define KLOG_INFO(target, msg, ...) KELVO_LOG_EVENT(::kelvo::log::Level::Info, target, msg, {__VA_ARGS__})
#define KLOG_DEBUG(target, msg, ...) KELVO_LOG_EVENT(::kelvo::log::Level::Debug, target, msg, {__VA_ARGS__})
#define KLOG_TRACE(target, msg, ...) KELVO_LOG_EVENT(::kelvo::log::Level::Trace, target, msg, {__VA_ARGS__})
