#include "kelvo/cli/keygen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/core/crypto.hpp"

namespace kelvo::cli {

namespace {

// Creates or truncates `path` owner-only and writes all of `data`.
void write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::from_errno(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    throw Error::from_errno(err);
  };
  // An existing file keeps its mode through O_CREAT; the secret must not stay readable by others.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw Error::from_errno(errno);
}

}  // namespace

void cmd_keygen(const std::filesystem::path& output) {
  const core::KeyPair keypair = core::generate_keypair();  // wipes its secret when released
  const std::string public_hex = hex_lower(keypair.public_key);
  write_secret_file(output, keypair.secret);
  kelvo::out(fmt::format(
      "Server keypair generated.\n  Secret key: {}\n  Public key: {}\n\nDistribute the public key to clients via "
      "Backend API.\nKeep the secret key file safe (chmod 600).\n",
      utf8_lossy(output.native()), public_hex));
}

}  // namespace kelvo::cli
