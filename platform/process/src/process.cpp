/*
 * Starts programs on Linux through posix_spawn. start turns a Command into file actions
 * (redirections, current directory, the held descriptor) and attributes (signal defaults, mask, a
 * session when detached). It then calls posix_spawnp for a PATH search, or posix_spawn for a path
 * or the held file's /proc/self/fd link. run reads captured output to its end before waiting, and
 * spawn_detached returns at once; small owner structs release spawn objects and descriptors on
 * every path, throws included.
 */
#include "kelvo/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"

// Each started program gets this process's whole environment.
extern char** environ;

namespace kelvo::process {

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The spawn functions return an error number instead of setting errno; check turns it into the
// thrown error.
void check(int rc) {
  if (rc != 0) throw Error::from_errno(rc);
}

// Starts `command`; `capture_read` receives the reading end of its output
// when the output is captured.
pid_t start(const Command& command, bool detached, Fd& capture_read) {
  FileActions files;
  auto* fa = &files.actions;
  if (command.input == Stream::Discard) check(posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0));
  Fd capture_write;
  if (command.output == Output::Capture) {
    std::array<int, 2> fds{};
    // Both ends close on exec, and the child's output is a dup2 copy without that flag; the write
    // end here closes when start returns, so the reader sees end of file once the program closes
    // its output.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw Error::from_errno(errno);
    capture_read.fd = fds[0];
    capture_write.fd = fds[1];
    check(posix_spawn_file_actions_adddup2(fa, capture_write.fd, 1));
  } else if (command.output == Output::Discard) {
    check(posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0));
  }
  if (command.error == Stream::Discard) check(posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0));
  if (command.current_dir) check(posix_spawn_file_actions_addchdir_np(fa, command.current_dir->c_str()));

  // The program starts with the default signal handling and an empty mask,
  // whatever this process ignores or blocks.
  Attributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  // With SIGPIPE reset, a program writing to a closed pipe is ended by it even when this process
  // ignores it.
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  // SETSID gives a detached program a session of its own, apart from this process's terminal and
  // process group.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (detached ? POSIX_SPAWN_SETSID : 0);
  check(posix_spawnattr_setsigdefault(&attributes.attr, &defaults));
  check(posix_spawnattr_setsigmask(&attributes.attr, &empty));
  check(posix_spawnattr_setflags(&attributes.attr, flags));

  // A relative path means the same program after the change of directory.
  std::string program = command.program;
  // absolute resolves against this process's current directory, before the child's chdir.
  if (command.lookup == Lookup::Path) program = std::filesystem::absolute(command.program).string();
  std::string file = program;
  if (command.lookup == Lookup::Held) {
    // The program's copy of the descriptor stays open across the start (a
    // dup2 onto itself clears close-on-exec), and its /proc/self/fd link,
    // resolved in the program, is the held file itself whatever its name.
    const int fd = command.held->fd();
    check(posix_spawn_file_actions_adddup2(fa, fd, fd));
    file = fmt::format("/proc/self/fd/{}", fd);
  }
  std::vector<char*> argv;
  argv.push_back(program.data());
  // Copied because argv needs writable char pointers and the command is const.
  std::vector<std::string> args = command.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = command.lookup == Lookup::ProgramSearch
               ? ::posix_spawnp(&pid, program.c_str(), fa, &attributes.attr, argv.data(), environ)
               : ::posix_spawn(&pid, file.c_str(), fa, &attributes.attr, argv.data(), environ);
  check(rc);
  return pid;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

HeldProgram::HeldProgram(int fd)
    : fd_(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw Error::from_errno(errno);
}

HeldProgram::~HeldProgram() {
  if (fd_ >= 0) ::close(fd_);
}

HeldProgram::HeldProgram(HeldProgram&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Finished run(const Command& command) {
  Fd capture;
  pid_t pid = start(command, false, capture);
  Finished finished;
  // Reading before waiting keeps a program that fills the pipe from blocking while this process
  // waits on it.
  if (capture.fd >= 0) finished.output = read_to_end(capture.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::from_errno(errno);
  }
  // An exit status of 3 gives 3; an end by SIGKILL (9) gives 137.
  finished.code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                    : 128 + static_cast<std::uint32_t>(WTERMSIG(status));
  return finished;
}

void spawn_detached(const Command& command) {
  Fd capture;
  start(command, true, capture);
}

std::filesystem::path current_exe() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::from_system(ec);
  return exe;
}

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace kelvo::process
