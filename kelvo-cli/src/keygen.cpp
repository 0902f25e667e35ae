#include "kelvo/cli/keygen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/core/crypto.hpp"

namespace kelvo::cli {

namespace {

// The text as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    size_t good = 1;
    for (; len > 1 && good < len && i + good < s.size(); ++good) {
      const auto n = static_cast<unsigned char>(s[i + good]);
      if (good == 1 ? (n < lo || n > hi) : (n < 0x80 || n > 0xBF)) break;
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good;
    }
  }
  return out;
}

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

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

void cmd_keygen(const std::filesystem::path& output) {
  const core::KeyPair keypair = core::generate_keypair();  // wipes its secret when released
  const std::string public_hex = hex_encode_lower(keypair.public_key);
  write_secret_file(output, keypair.secret);
  kelvo::out(fmt::format(
      "Server keypair generated.\n  Secret key: {}\n  Public key: {}\n\nDistribute the public key to clients via "
      "Backend API.\nKeep the secret key file safe (chmod 600).\n",
      lossy_utf8(output.native()), public_hex));
}

}  // namespace kelvo::cli
