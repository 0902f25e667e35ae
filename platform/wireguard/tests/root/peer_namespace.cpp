#include "peer_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"

extern char** environ;

namespace kelvo::wireguard::testing {
namespace {

std::string base64(const Key& key) {
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return reinterpret_cast<char*>(out);
}

void must(int status, const std::string& command) {
  if (status != 0) throw Error(fmt::format("`{}` exited with {}", command, status));
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Names unique to this process, short enough for an interface name.
std::string unique_suffix() {
  static int count = 0;
  return fmt::format("{}x{}", getpid(), count++);
}

}  // namespace

PeerNamespace::PeerNamespace(const Key& our_public, std::uint16_t our_port)
    : name_("kelvo-wg-" + unique_suffix()), keys_(x25519_generate()) {
  interface_ = "kwg" + name_.substr(9);
  const std::filesystem::path key_file = std::filesystem::temp_directory_path() / (name_ + ".key");
  try {
    must(shell("ip netns add " + name_), "ip netns add");
    must(run("ip link set lo up"), "ip link set lo up");
    daemon_ = spawn("env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f " + interface_);
    const std::filesystem::path uapi = "/var/run/wireguard/" + interface_ + ".sock";
    for (int i = 0; i < 200 && !std::filesystem::exists(uapi); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
      std::ofstream(key_file) << base64(keys_.private_key) << "\n";
    }
    const std::string set = fmt::format(
        "wg set {} listen-port {} private-key {} peer {} allowed-ips 10.66.0.2/32,fd66::2/128 endpoint 127.0.0.1:{}",
        interface_, PEER_PORT, key_file.string(), base64(our_public), our_port);
    must(run(set), set);
    must(run("ip addr add 10.66.0.1/24 dev " + interface_), "ip addr add");
    must(run("ip -6 addr add fd66::1/64 dev " + interface_ + " nodad"), "ip -6 addr add");
    must(run("ip link set " + interface_ + " up"), "ip link set up");
  } catch (...) {
    std::filesystem::remove(key_file);
    cleanup();
    throw;
  }
  std::filesystem::remove(key_file);
}

PeerNamespace::~PeerNamespace() { cleanup(); }

void PeerNamespace::cleanup() {
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    int status = 0;
    waitpid(daemon_, &status, 0);
    daemon_ = -1;
  }
  shell("ip netns del " + name_ + " 2>/dev/null");
}

int PeerNamespace::run(const std::string& command) const {
  return shell("ip netns exec " + name_ + " " + command + " >/dev/null");
}

pid_t PeerNamespace::spawn(const std::string& command) const {
  const std::string line = "exec ip netns exec " + name_ + " " + command + " >/dev/null 2>&1";
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw Error("posix_spawn failed for `" + command + "`");
  }
  return pid;
}

int udp_socket_in(const std::string& name, std::uint16_t port) {
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) throw Error("cannot enter " + name);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const bool back = setns(self, CLONE_NEWNET) == 0;
  close(self);
  close(target);
  if (!back) throw Error("cannot leave " + name);
  if (!bound) throw Error(fmt::format("cannot bind UDP port {} in {}", port, name));
  return fd;
}

}  // namespace kelvo::wireguard::testing
