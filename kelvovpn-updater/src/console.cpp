/*
 * Prints progress lines to standard output and appends each one to a per-user log file, and
 * formats an Error for that output. say writes and flushes the console before logging, so a line
 * is visible even when append_log then throws. append_log opens and closes the file on every call,
 * and error_line passes each part of an error's chain through log::outside_text before formatting
 * it.
 */
#include "kelvo/updater/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/process/process.hpp"

namespace kelvo::updater {

std::filesystem::path log_file_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  // The log falls back to the temp folder when LOCALAPPDATA is unset or is not valid UTF-8.
  if (local && is_utf8(std::string_view(local))) {
    return std::filesystem::path(local) / "KelvoVPN" / "updater.log";
  }
  return process::temp_dir() / "kelvovpn-updater.log";
}

void say(std::string_view message) {
  std::string line = fmt::format("{}\n", message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  append_log(message);
}

void append_log(std::string_view message) {
  const std::filesystem::path path = log_file_path();
  std::error_code ignored;
  // Errors are ignored here because a missing folder shows up as the open failure below.
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Other processes may read, write or delete the file meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::from_errno(errno).context(fmt::format("open log {}", path.string()));
  // One write, so that a line of another process cannot land inside ours.
  std::string line = fmt::format("{}\n", message);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an EIO failure, so the loop cannot spin without progress.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw Error::from_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string error_line(const Error& error) {
  std::vector<std::string> shown;
  shown.reserve(error.chain().size());
  for (const std::string& part : error.chain()) shown.push_back(log::outside_text(part));
  return format_error_line(Error::from_chain(std::move(shown)));
}

}  // namespace kelvo::updater
