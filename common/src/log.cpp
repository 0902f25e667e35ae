/*
 * Provides a locked stdout writer, a level-and-target log filter and formatted event lines.
 * Filter::build parses a comma-separated directive list, as read from KELVO_LOG by init_logging,
 * into target rules sorted longest first. install publishes the filter in a heap Subscriber
 * through an atomic pointer that enabled and emit read without locking. emit stamps each event
 * with UTC time and writes one escaped line through out. Text from outside the program goes
 * through outside_text or outside_quoted, which replace every value registered with redact and cut
 * the result at OUTSIDE_TEXT_MAX bytes.
 */
#include "kelvo/common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo {

namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// The lock keeps concurrent writes from interleaving, and stdout is flushed only when a chunk ends
// a line.
void out(std::string_view s) {
  std::lock_guard lock(out_mutex());
  std::fwrite(s.data(), 1, s.size(), stdout);
  if (!s.empty() && s.back() == '\n') std::fflush(stdout);
}

}  // namespace kelvo

namespace kelvo::log {

namespace {

constexpr std::string_view LEVEL_ERROR_TEXT =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

// Matches case-insensitively against the level names or the digits 0 to 5; any other text gives
// nothing.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
      {"0", Level::Off},     {"1", Level::Error},     {"2", Level::Warn},
      {"3", Level::Info},    {"4", Level::Debug},     {"5", Level::Trace},
  };
  for (const auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A target directive covers its module path and everything below it.
bool covers(std::string_view prefix, std::string_view target) {
  // The match must end at the target's end or at a "::", so kelvo::net covers kelvo::net::tcp but
  // not kelvo::network.
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

struct Subscriber {
  Filter filter;
  bool colour = false;
};

// install stores it with release order and readers load it with acquire order, so a reader sees a
// fully built subscriber. It stays null until the first install, and while null every event is
// dropped.
std::atomic<const Subscriber*> g_subscriber{nullptr};

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    // Words are padded to five characters so the text after them lines up.
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

// Used for filter warnings; it writes straight to stderr without taking the stdout lock.
void write_stderr(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Control characters (C0, DEL and, in UTF-8, C1) escaped; with `quoting`
// also the quotation mark and the backslash, for the debug form.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      case '"':
      case '\\':
        if (quoting) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& secrets() {
  static std::vector<std::string> values;
  return values;
}

constexpr std::string_view REDACTED = "<redacted>";

// Outside text with every secret replaced, then cut at the bound; `cut` says
// how many bytes went.
struct Bounded {
  std::string text;
  std::size_t cut = 0;
  std::string note() const { return cut == 0 ? "" : fmt::format("... ({} bytes cut)", cut); }
};
Bounded bounded(std::string_view s) {
  // Secrets are replaced before the cut, so cut counts bytes of the redacted text.
  Bounded b{std::string(s)};
  {
    std::lock_guard lock(secrets_mutex());
    for (const std::string& secret : secrets()) {
      // The search resumes after the inserted marker, so text inside the marker is never searched
      // again.
      for (std::size_t at = b.text.find(secret); at != std::string::npos;
           at = b.text.find(secret, at + REDACTED.size()))
        b.text.replace(at, secret.size(), REDACTED);
    }
  }
  if (b.text.size() > OUTSIDE_TEXT_MAX) {
    // Never inside a UTF-8 sequence.
    std::size_t keep = OUTSIDE_TEXT_MAX;
    while (keep > 0 && (static_cast<unsigned char>(b.text[keep]) & 0xC0) == 0x80) --keep;
    // keep has backed up over continuation bytes (10xxxxxx) to a lead byte, so the kept prefix
    // ends before a whole character. If the byte at OUTSIDE_TEXT_MAX is the third byte of a
    // three-byte character, keep moves back two.
    b.cut = b.text.size() - keep;
    b.text.resize(keep);
  }
  return b;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string outside_text(std::string_view s) {
  const Bounded b = bounded(s);
  std::string out;
  out.reserve(b.text.size());
  append_escaped(out, b.text, false);
  return out + b.note();
}

std::string outside_quoted(std::string_view s) {
  const Bounded b = bounded(s);
  return debug_quote(b.text) + b.note();
}

// Empty values are ignored. Registered secrets are never removed, and every later outside_text or
// outside_quoted call scans for all of them.
void redact(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secrets_mutex());
  secrets().push_back(std::move(secret));
}

// The value is stored already quoted and escaped.
Field text(std::string_view name, std::string_view value) { return {name, debug_quote(value)}; }

DirectiveParse parse_directive(std::string_view text) {
  // target[span{field=value}]=level: the level follows the last "=" after any
  // span selector, so a field selector's own "=" is not mistaken for it.
  std::string_view target = text;
  std::optional<std::string_view> level_text;
  auto close = text.rfind(']');
  // For a[span{x=1}]=warn the last ']' is found first and the level is the text after the next
  // '=', here warn. The target a[span{x=1}] is then marked as a span selector and cut to a.
  if (auto eq = text.find('=', close == std::string_view::npos ? 0 : close); eq != std::string_view::npos) {
    target = text.substr(0, eq);
    level_text = text.substr(eq + 1);
  }

  Directive d;
  if (auto open = target.find('['); open != std::string_view::npos) {
    if (target.back() != ']') return {std::nullopt, "invalid filter directive"};
    d.has_span = true;
    target = target.substr(0, open);
  }

  // Without "=", a level name alone, as in info, sets the level with no target. Any other text, as
  // in kelvo::net, becomes a target enabled at Trace.
  if (!level_text) {
    if (auto level = parse_level(target); level && !d.has_span) {
      d.level = *level;
      return {d, {}};
    }
    if (!target.empty() && !valid_target(target)) return {std::nullopt, "invalid filter directive"};
    d.target = std::string(target);
    d.level = Level::Trace;
    return {d, {}};
  }
  auto level = parse_level(*level_text);
  // A level that is present but unreadable gives the longer level error rather than the generic
  // one.
  if (!level) return {std::nullopt, std::string(LEVEL_ERROR_TEXT)};
  if (!target.empty() && !valid_target(target)) return {std::nullopt, "invalid filter directive"};
  d.target = std::string(target);
  d.level = *level;
  return {d, {}};
}

Filter Filter::build(std::string_view env_value, Level default_level, void (*warn)(std::string_view)) {
  Filter f;
  f.default_ = default_level;
  size_t start = 0;
  // Items are split at commas, and empty items such as those from ",," are skipped. start becomes
  // size + 1 after the last item, which ends the loop. Unparsable items are reported through warn
  // when it is given, then dropped.
  while (start <= env_value.size()) {
    size_t comma = env_value.find(',', start);
    std::string_view item = env_value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start);
    start = comma == std::string_view::npos ? env_value.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto parsed = parse_directive(item);
    if (!parsed.directive) {
      if (warn) warn(fmt::format("ignoring `{}`: {}", item, parsed.error));
      continue;
    }
    // A bare level is replaced by the program's own default.
    if (parsed.directive->target.empty() && !parsed.directive->has_span) continue;
    if (parsed.directive->has_span) continue;  // no spans are ever entered
    f.targets_.push_back(std::move(*parsed.directive));
  }
  // Longest target first so the most specific directive decides; a later
  // directive for the same target wins.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Each duplicate target folds into its first occurrence, which takes the later level, so
  // a=warn,a=debug leaves one rule a=debug.
  for (size_t i = 0; i < f.targets_.size(); ++i) {
    for (size_t j = i + 1; j < f.targets_.size(); ++j) {
      if (f.targets_[j].target == f.targets_[i].target) {
        f.targets_[i].level = f.targets_[j].level;
        f.targets_.erase(f.targets_.begin() + static_cast<std::ptrdiff_t>(j));
        --j;
      }
    }
  }
  // max_ is the most verbose level that any rule or the default allows, so enabled can reject
  // without scanning the rules.
  f.max_ = default_level;
  for (const auto& d : f.targets_) f.max_ = std::max(f.max_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level > max_) return false;
  // The first covering rule in longest-first order decides, so a deeper module path overrides its
  // parent.
  for (const auto& d : targets_) {
    if (covers(d.target, target)) return level <= d.level;
  }
  return level <= default_;
}

void install(Filter filter, bool colour) {
  // The subscriber lives for the rest of the process; tests may replace it,
  // and the old one is kept alive because other threads may still read it.
  auto* sub = new Subscriber{std::move(filter), colour};
  g_subscriber.store(sub, std::memory_order_release);
}

void init_logging(bool verbose) {
  const char* env = std::getenv("KELVO_LOG");
  // verbose raises the default from Info to Debug. Bad directives are warned about on stderr, and
  // colour is used when stdout is a terminal.
  Level level = verbose ? Level::Debug : Level::Info;
  install(Filter::build(env ? env : "", level, write_stderr), isatty(STDOUT_FILENO) == 1);
}

bool enabled(Level level, std::string_view target) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  return sub != nullptr && sub->filter.enabled(level, target);
}

std::string format_line(std::optional<std::int64_t> unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  std::string stamp = "<unknown time>";
  // The fraction is the remainder in microseconds, so 1'500'000 gives second 1 and .500000. If the
  // time can't be converted, the unknown-time text stays.
  if (unix_micros) {
    std::time_t secs = static_cast<std::time_t>(*unix_micros / 1'000'000);
    std::tm tm{};
    if (gmtime_r(&secs, &tm)) {
      stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, *unix_micros % 1'000'000);
    }
  }
  if (colour) {
    line += "\x1b[2m" + stamp + "\x1b[0m ";
    line += level_colour(level);
    line += level_word(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += stamp;
    line += ' ';
    line += level_word(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  // Whatever a message or value holds, the event stays one line.
  append_escaped(line, message, false);
  for (const auto& f : fields) {
    line += ' ';
    if (colour) {
      line += "\x1b[3m";
      line += f.name;
      line += "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      line += f.name;
      line += '=';
    }
    append_escaped(line, f.value, false);
  }
  line += '\n';
  return line;
}

// Filtering is left to enabled. Once any subscriber is installed, every call formats and writes a
// line with that subscriber's colour setting.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr) return;
  auto now = std::chrono::system_clock::now();
  std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  kelvo::out(format_line(micros, level, target, message, fields, sub->colour));
}

}  // namespace kelvo::log
