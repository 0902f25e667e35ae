// Log lines of the code under test, captured from standard output with every
// event down to DEBUG enabled.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvo::test_support {

class LogCapture {
 public:
  // Enables every target at DEBUG and starts capturing standard output.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, whole.
  std::string text() const;
  // The lines written so far without their time stamps, as in
  // "DEBUG kelvo_client::backend_client: message field=value".
  std::vector<std::string> lines() const;

 private:
  int saved_stdout_;
  int file_;
};

// The lines logged while `f` runs, in the form of LogCapture::lines().
template <class F>
std::vector<std::string> logged(F&& f) {
  LogCapture capture;
  std::forward<F>(f)();
  return capture.lines();
}

}  // namespace kelvo::test_support
