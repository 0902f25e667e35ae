// The one error type of the project: a message and the chain of causes below it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvo {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // Outermost message first, then each cause.
  static Error from_chain(std::vector<std::string> chain);
  // An operating-system error in the form the user sees: "<text> (os error N)".
  static Error from_system(std::error_code ec);
  static Error from_errno(int err);
  // The same form for a code whose system message the caller already has.
  static Error from_os_code(std::string_view message, long long code);

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // A new error whose message is `phrase`, with this error as its first cause.
  Error context(std::string phrase) const&;
  Error context(std::string phrase) &&;

 private:
  Error() = default;
  std::vector<std::string> chain_;
};

// The exception in flight (inside a catch block) as an Error; anything that
// is not an Error keeps its what() text as the message.
Error current_error();

// Runs `f`; whatever it throws is rethrown as an Error wrapped in `phrase`.
template <class F>
decltype(auto) with_context(std::string_view phrase, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_error().context(std::string(phrase));
  }
}

// The message and each cause, outermost first, joined by ": " on one line.
std::string format_error_line(const Error& err);

// The text a failing command writes on standard error: "Error: ...", then the
// "Caused by:" block when there are causes. Ends with one line break.
std::string format_error_report(const Error& err);

}  // namespace kelvo
