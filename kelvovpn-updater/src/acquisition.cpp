#include "kelvo/updater/acquisition.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/process/process.hpp"
#include "kelvo/updater/console.hpp"
#include "kelvo/updater/http_client.hpp"

namespace kelvo::updater {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr auto PROGRESS_INTERVAL = std::chrono::seconds(2);

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
  }
  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // The digest as `hex_lower` gives it.
  std::string finish() {
    std::array<std::uint8_t, 32> digest{};
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr);
    return hex_lower(digest);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// An open descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno);
    if (n == 0) throw Error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Whatever its source, an installer is no larger than `limit`.
void check_size(std::uint64_t size, std::uint64_t limit) {
  if (size > limit) throw Error(fmt::format("the installer exceeds {} bytes", limit));
}

void make_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::from_system(ec).context(fmt::format("create installer directory {}", dir.string()));
}

// How an installer file is made: at a name, or without one in a folder.
enum class Naming { Named, Unnamed };

// The installer's bytes on their way into a file that only this process
// writes, digested and counted chunk by chunk, up to the size limit. The file
// is created new: on a shared temporary directory no one else's file (or
// link) is written into. Owner only, and executable: the installer is started
// from it.
class InstallerFile {
 public:
  // `path` is the file, or for an unnamed one its folder.
  InstallerFile(const fs::path& path, Naming naming, std::uint64_t size_limit)
      : fd_(::open(path.c_str(),
                   naming == Naming::Named ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                           : O_WRONLY | O_TMPFILE | O_EXCL | O_CLOEXEC,
                   0700)),
        limit_(size_limit) {
    if (fd_.get() < 0) throw Error::from_errno(errno).context(fmt::format("create installer {}", path.string()));
  }

  void add(std::span<const std::uint8_t> chunk) {
    check_size(count_ + chunk.size(), limit_);
    with_context("write installer", [&] { write_all(fd_.get(), chunk); });
    digest_.update(chunk);
    count_ += chunk.size();
  }
  std::uint64_t count() const { return count_; }
  // The digest as `hex_lower` gives it; once, after the last chunk.
  std::string digest() { return digest_.finish(); }
  // The written file, held for starting it. A failed close may have lost
  // written bytes.
  process::HeldProgram close() {
    process::HeldProgram held(fd_.get());
    if (::close(fd_.release()) != 0) throw Error::from_errno(errno).context("write installer");
    return held;
  }

 private:
  Fd fd_;
  std::uint64_t limit_;
  Sha256 digest_;
  std::uint64_t count_ = 0;
};

VerifiedInstaller local_installer(const UpdateManifest& manifest, std::uint64_t size_limit) {
  const std::string& path = *manifest.installer_path;
  validate_installer_path(path);
  // Not blocking: a FIFO in the installer's place answers at once (nothing
  // to read, or "try again") instead of holding the open until a writer comes.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) throw Error::from_errno(errno).context(fmt::format("open installer {}", path));
  // A file known to be too large fails before it is copied; one that grows,
  // or a device, when the copy reaches the limit.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw Error::from_errno(errno);
  check_size(static_cast<std::uint64_t>(st.st_size), size_limit);
  // Whoever can write the installer's location could change it once checked:
  // the bytes read here go into a copy without a name, which no one else can
  // reach, and are the ones that run.
  const fs::path folder = process::temp_dir();
  make_directory(folder);
  InstallerFile out(folder, Naming::Unnamed, size_limit);
  std::vector<std::uint8_t> buf(READ_SIZE);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno);
    if (n == 0) break;
    out.add(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  std::string got = out.digest();
  if (got != ascii_lowercase(manifest.sha256)) {
    throw Error(fmt::format("installer sha256 mismatch: expected {}, got {}", manifest.sha256, got));
  }
  VerifiedInstaller installer(path, out.close());
  say("Installer sha256 verified");
  return installer;
}

// The part file, filled from one source and held since its digest matched.
struct Fetched {
  process::HeldProgram held;
  std::uint64_t count;
};

// One source into the part file, up to the matching digest.
Fetched fetch(HttpClient& client, const std::string& url, const fs::path& part, const std::string& expected_sha256,
              std::uint64_t size_limit) {
  say(fmt::format("Downloading installer from {}", log::outside_text(url)));
  HttpClient::Response response =
      with_context(fmt::format("download installer {}", url), [&] { return client.get(url); });
  const std::optional<std::uint64_t> announced = response.content_length();
  if (announced) check_size(*announced, size_limit);
  InstallerFile out(part, Naming::Named, size_limit);

  auto progress_deadline = Clock::now() + PROGRESS_INTERVAL;
  std::vector<std::uint8_t> buf(READ_SIZE);
  for (;;) {
    std::size_t n = with_context("read installer response", [&] { return response.read(buf); });
    if (n == 0) break;
    out.add(std::span(buf).first(n));
    if (Clock::now() >= progress_deadline) {
      if (announced && *announced != 0) {
        say(fmt::format("Downloading... {:.1f} / {:.1f} MB", megabytes(out.count()), megabytes(*announced)));
      } else {
        say(fmt::format("Downloading... {:.1f} MB", megabytes(out.count())));
      }
      progress_deadline = Clock::now() + PROGRESS_INTERVAL;
    }
  }
  say("Verifying installer checksum...");
  std::string got = out.digest();
  if (got != ascii_lowercase(expected_sha256)) {
    throw Error(fmt::format("installer sha256 mismatch after download: expected {}, got {}", expected_sha256, got));
  }
  return {out.close(), out.count()};
}

void move_into_place(const fs::path& part, const fs::path& destination) {
  std::error_code ec;
  fs::rename(part, destination, ec);
  if (!ec) return;
  fs::copy_file(part, destination, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::remove(part, ec);
  if (ec) throw Error::from_system(ec).context(fmt::format("move installer into place {}", destination.string()));
}

VerifiedInstaller download_installer(const UpdateManifest& manifest, const InstallerLimits& limits) {
  const fs::path destination = installer_destination(manifest);
  const fs::path part = fs::path(destination.string() + ".part");
  make_directory(destination.parent_path());
  std::error_code ec;
  HttpClient client = with_context("build http client", [&] { return HttpClient(limits.request); });
  std::vector<std::string> urls = download_candidates(manifest);
  std::optional<Error> last_failure;
  for (const std::string& url : urls) {
    fs::remove(part, ec);
    std::optional<Fetched> fetched;
    try {
      fetched.emplace(fetch(client, url, part, manifest.sha256, limits.size));
    } catch (...) {
      Error failure = current_error();
      fs::remove(part, ec);
      try {
        append_log(fmt::format("download candidate failed {}: {}", log::outside_text(url), error_line(failure)));
      } catch (const Error&) {
        // The source's failure is what counts; a log that cannot take it changes nothing.
      }
      last_failure = std::move(failure);
      continue;
    }
    // What happens to the names from here on, the held file is what runs.
    move_into_place(part, destination);
    say(fmt::format("Installer downloaded and verified ({:.1f} MB)", megabytes(fetched->count)));
    return VerifiedInstaller(destination.string(), std::move(fetched->held));
  }
  if (last_failure) throw *last_failure;
  throw Error("no installer download candidates");
}

}  // namespace

VerifiedInstaller::VerifiedInstaller(std::string shown, process::HeldProgram program)
    : shown_(std::move(shown)), program_(std::move(program)) {}

fs::path installer_destination(const UpdateManifest& manifest) {
  return process::temp_dir() / fmt::format("kelvoVpn-setup-{}.exe", sanitize_version(manifest.version));
}

VerifiedInstaller prepare_installer(const UpdateManifest& manifest, const InstallerLimits& limits) {
  if (manifest.installer_path) return local_installer(manifest, limits.size);
  return download_installer(manifest, limits);
}

}  // namespace kelvo::updater
