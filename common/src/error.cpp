/*
 * Errors carry a chain of messages, outermost context first and root cause last. The factories
 * build that chain, `context` puts a phrase in front of it, and `current_error` turns whatever
 * exception is being handled into one. The two formatters render the chain either as one line
 * joined by ": " or as a multi-line report.
 */
#include "kelvo/common/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelvo {

Error Error::from_chain(std::vector<std::string> chain) {
  // An empty chain gets one empty message, so `chain.front()` in the report always has an entry to
  // read.
  if (chain.empty()) chain.emplace_back();
  Error e;
  e.chain_ = std::move(chain);
  return e;
}

Error Error::from_system(std::error_code ec) {
  // Only OS error codes get the "(os error N)" suffix. Codes from other categories keep just their
  // message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_os_code(ec.message(), ec.value());
  }
  return Error(ec.message());
}

Error Error::from_os_code(std::string_view message, long long code) {
  return Error(fmt::format("{} (os error {})", message, code));
}

Error Error::from_errno(int err) { return from_system(std::error_code(err, std::system_category())); }

Error Error::context(std::string phrase) const& {
  Error e;
  e.chain_.reserve(chain_.size() + 1);
  e.chain_.push_back(std::move(phrase));
  e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
  return e;
}

Error Error::context(std::string phrase) && {
  chain_.insert(chain_.begin(), std::move(phrase));
  return std::move(*this);
}

Error current_error() {
  try {
    // Must run inside a catch handler, because a bare throw rethrows the exception currently being
    // handled.
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::system_error& e) {
    return Error::from_system(e.code());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

namespace {

// Continuation lines of a multi-line text are indented like its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_line(const Error& err) { return fmt::format("{}", fmt::join(err.chain(), ": ")); }

std::string format_error_report(const Error& err) {
  const auto& chain = err.chain();
  std::string out = "Error: ";
  out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
      out += "\n    ";
      append_indented(out, chain[1], "    ");
    } else {
      for (size_t i = 1; i < chain.size(); ++i) {
        // The causes are numbered from 0 and right-aligned in five columns. For example, the chain
        // {"a","b","c"} gives "Error: a\n\nCaused by:\n    0: b\n    1: c\n".
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace kelvo
