/*
 * Captures process stdout in an unlinked temporary file for the lifetime of a LogCapture, after
 * installing the log facility at Debug level once per process. The constructor points fd 1 at the
 * file and the destructor restores the saved descriptor. text() flushes and rereads the whole
 * file, and lines() splits that text and strips the leading stamp from each line.
 */
#include "kelvo/test_support/log_capture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "kelvo/common/log.hpp"

namespace kelvo::test_support {

LogCapture::LogCapture() {
  // Once: the facility keeps every subscriber it ever had.
  static const bool installed = [] {
    kelvo::log::install(kelvo::log::Filter::build("", kelvo::log::Level::Debug, nullptr), false);
    return true;
  }();
  (void)installed;
  std::string name = (std::filesystem::temp_directory_path() / "kelvo-log-XXXXXX").string();
  file_ = mkstemp(name.data());
  if (file_ < 0) throw std::runtime_error("cannot create the log capture file");
  // Unlinked at once; the open descriptor keeps the file alive.
  unlink(name.c_str());
  // Flushed first, so output buffered before the capture still reaches the real stdout.
  std::fflush(stdout);
  saved_stdout_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

LogCapture::~LogCapture() {
  std::fflush(stdout);
  dup2(saved_stdout_, STDOUT_FILENO);
  close(saved_stdout_);
  close(file_);
}

std::string LogCapture::text() const {
  std::fflush(stdout);
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread from explicit offsets leaves alone the file offset that fd 1, a duplicate of file_,
    // writes at.
    ssize_t n = pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    start = end + 1;
    // "<stamp> <LEVEL padded to five> <target>: ..."
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // "12:00:01 INFO  net: up" becomes "INFO  net: up"; a line with no space is skipped.
    std::size_t level = line.find_first_not_of(' ', space);
    out.push_back(line.substr(level));
  }
  return out;
}

}  // namespace kelvo::test_support
