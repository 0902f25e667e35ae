/*
 * Runs a wireguard-go peer inside the namespace that scope_ enters, which happens first because
 * scope_ is declared first. The constructor spawns the daemon under a per-process interface name
 * and waits for its control socket. It hands the generated private key to `wg set` through a
 * temporary file, then configures addresses and brings the link up. The key file is removed on
 * success and on failure. On failure the daemon is also stopped, and the destructor stops it too.
 */
#include "peer_namespace.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/test_support/process.hpp"

extern char** environ;

namespace kelvo::wireguard::testing {
namespace {

std::string base64(const Key& key) {
  unsigned char out[64] = {};
  // A 32-byte key encodes to 44 characters plus a terminating NUL, well within the 64-byte buffer.
  EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return reinterpret_cast<char*>(out);
}

void run(const std::vector<std::string>& argv) {
  const test_support::ProcessResult r = test_support::run_process(argv);
  // A nonzero exit becomes an Error naming the command line, status and standard error.
  if (r.status != 0) throw Error(fmt::format("`{}` exited with {}: {}", fmt::join(argv, " "), r.status, r.err));
}

// The daemon's control socket is named after the interface on the shared file
// system, so the name must be unique to this process.
std::string unique_interface() {
  // The pid keeps names distinct between processes; the counter keeps them distinct within one.
  static int count = 0;
  return fmt::format("kwg{}x{}", getpid(), count++);
}

}  // namespace

PeerNamespace::PeerNamespace(const Key& our_public, std::uint16_t our_port)
    : interface_(unique_interface()), keys_(x25519_generate()) {
  const std::filesystem::path key_file = std::filesystem::temp_directory_path() / (interface_ + ".key");
  try {
    daemon_ = spawn({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", interface_});
    const std::filesystem::path control = "/var/run/wireguard/" + interface_ + ".sock";
    // Polls for at most 400 × 50 ms = 20 s. It goes on even if the socket never appears, in which
    // case the `wg set` below fails and throws.
    for (int i = 0; i < 400 && !std::filesystem::exists(control); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ofstream(key_file) << base64(keys_.private_key) << "\n";
    // The peer accepts only the engine's two addresses and sends to the engine's port on loopback.
    run({"wg", "set", interface_, "listen-port", std::to_string(PEER_PORT), "private-key", key_file.string(),
         "peer", base64(our_public), "allowed-ips", "10.66.0.2/32,fd66::2/128", "endpoint",
         fmt::format("127.0.0.1:{}", our_port)});
    run({"ip", "addr", "add", "10.66.0.1/24", "dev", interface_});
    // nodad makes the IPv6 address usable at once, without duplicate address detection.
    run({"ip", "-6", "addr", "add", "fd66::1/64", "dev", interface_, "nodad"});
    run({"ip", "link", "set", interface_, "up"});
  } catch (...) {
    // A throwing constructor runs no destructor, so the key file and daemon are cleaned up here.
    std::filesystem::remove(key_file);
    stop_daemon();
    throw;
  }
  std::filesystem::remove(key_file);
}

PeerNamespace::~PeerNamespace() { stop_daemon(); }

void PeerNamespace::stop_daemon() {
  // daemon_ is -1 before spawning and after stopping, so a second call does nothing.
  if (daemon_ <= 0) return;
  kill(daemon_, SIGTERM);
  int status = 0;
  waitpid(daemon_, &status, 0);
  daemon_ = -1;
}

pid_t PeerNamespace::spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // The child's standard output and error go to /dev/null; posix_spawnp searches PATH for argv[0].
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns its error code rather than setting errno, so rc is passed on directly.
  if (rc != 0) throw Error::from_errno(rc).context("start `" + argv[0] + "`");
  return pid;
}

int udp_socket(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One message covers both a failed socket() and a failed bind.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Error(fmt::format("cannot bind UDP port {}", port));
  }
  return fd;
}

}  // namespace kelvo::wireguard::testing
