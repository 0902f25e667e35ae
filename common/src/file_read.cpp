/*
 * Reads a whole file into a string in 64 KiB chunks, retrying reads interrupted by signals. It
 * throws an Error as soon as the total would pass `limit`; `what` names the file in that message.
 */
#include "kelvo/common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "kelvo/common/error.hpp"

namespace kelvo {

std::string read_small_file(const std::filesystem::path& path, std::string_view what, std::size_t limit) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw Error::from_errno(errno);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno);
    if (n == 0) break;
    // The check runs before the append, so a file of exactly `limit` bytes is accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > limit)
      throw Error(fmt::format("the {} exceeds {} bytes", what, limit));
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace kelvo
