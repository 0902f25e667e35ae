/*
 * Tests starting programs through run and spawn_detached on a POSIX system, and also current_exe,
 * temp_dir and run_on_named_thread. The Processes fixture writes a shell script named show into a
 * per-test temporary directory. It puts that directory at the front of PATH so that
 * Lookup::ProgramSearch finds the scripts, and restores PATH afterwards. Tests that change the
 * working directory change it back themselves.
 */
#include "kelvo/process/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvo/common/error.hpp"
#include "kelvo/process/thread.hpp"

namespace kelvo::process {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The pid and the test name keep the directories of concurrent runs and of separate tests apart.
  fs::path path = fs::temp_directory_path() /
                  fmt::format("kelvo-process-{}-{}", ::getpid(),
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // owner_all includes execute permission for the owner, which the script needs in order to be
  // started.
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One program, started every way the updater starts programs.
class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir.path / "show",
                 "printf '%s|' \"$@\"; echo; pwd; read line && echo \"in:$line\"; echo err >&2; exit 3\n");
    old_path = std::getenv("PATH");
    ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  TempDir dir;
  std::string old_path;
};

TEST_F(Processes, ByNameWithCapturedOutputAndCurrentDirectory) {
  Command command{"show", Lookup::ProgramSearch, {"two words", "", "a\"b"}};
  command.input = Stream::Discard;
  command.output = Output::Capture;
  command.error = Stream::Discard;
  command.current_dir = fs::path("/");
  Finished finished = run(command);
  EXPECT_EQ(finished.code, 3u);
  // With input discarded the read fails, so no "in:" line appears. The empty argument shows as
  // "||" and the embedded quote arrives unchanged.
  EXPECT_EQ(finished.output, "two words||a\"b|\n/\n");
}

TEST_F(Processes, ByPathRelativeToTheCallersDirectory) {
  fs::create_directories(dir.path / "sub");
  write_script(dir.path / "sub" / "prog", "pwd > \"$0.ran\"\n");
  fs::path before = fs::current_path();
  // The relative sub/prog is resolved against the caller's directory, not against current_dir "/";
  // only the program sees "/", which its pwd records.
  fs::current_path(dir.path);
  Command command{"sub/prog", Lookup::Path};
  command.current_dir = "/";
  EXPECT_EQ(run(command).code, 0u);
  fs::current_path(before);
  EXPECT_EQ(read_text(dir.path / "sub" / "prog.ran"), "/\n");
}

TEST_F(Processes, ANameIsNotAPathAndAPathIsNotSearched) {
  fs::path before = fs::current_path();
  fs::current_path("/");
  // Every case must fail with ENOENT: a name that is not on PATH, a bare name under Lookup::Path
  // (not searched and not found under "/"), and a missing absolute path.
  for (const Command& command : {Command{"no-such-program", Lookup::ProgramSearch},
                                 Command{"show", Lookup::Path}, Command{(dir.path / "none").string(), Lookup::Path}}) {
    try {
      run(command);
      ADD_FAILURE() << command.program;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{"No such file or directory (os error 2)"}) << command.program;
    }
  }
  fs::current_path(before);
}

// A held file starts as itself, a script as well as a binary, after another
// program has taken its name; the descriptor reaches the program started
// from it and no other.
TEST_F(Processes, AHeldFileStartsWhateverBecameOfItsName) {
  write_script(dir.path / "script", "echo \"$@\"\n");
  fs::copy_file("/bin/echo", dir.path / "binary");
  for (const char* name : {"script", "binary"}) {
    const fs::path path = dir.path / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    HeldProgram held(fd);
    ::close(fd);
    fs::rename(path, dir.path / "away");
    // A different script now owns the path, so output other than "swapped" shows that the held
    // file ran.
    write_script(path, "echo swapped\n");
    Command command{path.string(), held, {"two words", "x"}};
    command.output = Output::Capture;
    Finished finished = run(command);
    EXPECT_EQ(finished.output, "two words x\n") << name;
    EXPECT_EQ(finished.code, 0u) << name;
    Command other{"sh", Lookup::ProgramSearch,
                  {"-c", fmt::format("[ -e /proc/self/fd/{} ] && echo open || echo closed", held.fd())}};
    other.output = Output::Capture;
    EXPECT_EQ(run(other).output, "closed\n") << name;
    fs::remove(dir.path / "away");
  }
}

TEST_F(Processes, AnEndBySignalIs128PlusItsNumber) {
  write_script(dir.path / "killed", "kill -9 $$\n");
  // kill -9 ends the shell by signal 9, which is reported as 128 + 9 = 137.
  EXPECT_EQ(run(Command{"killed", Lookup::ProgramSearch}).code, 137u);
}

TEST_F(Processes, DetachedRunsInItsOwnSession) {
  // Writing to a .tmp file and renaming it means the poll below never reads a half-written record.
  write_script(dir.path / "detached", "ps -o sid= -p $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
  fs::path record = dir.path / "record";
  Command command{"detached", Lookup::ProgramSearch, {record.string()}};
  command.output = Output::Discard;
  spawn_detached(command);
  // The detached program is not waited for, so its record is polled every 10 ms for up to 20
  // seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(record));
  // A session id different from the test's own shows that the program got a session of its own.
  EXPECT_NE(std::stoi(read_text(record)), ::getsid(0));
}

TEST(CurrentExe, IsThisTestProgram) {
  EXPECT_EQ(current_exe().filename(), "kelvo_process_tests");
  EXPECT_TRUE(current_exe().is_absolute());
}

TEST(TempDir, FollowsTmpdir) {
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(temp_dir(), "/var/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), "/tmp");
}

TEST(NamedThread, NameStackAndWhatItThrew) {
  std::string name;
  std::size_t stack = 0;
  std::exception_ptr thrown = run_on_named_thread("kelvovpn-updater-main", 8 * 1024 * 1024, [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    throw std::runtime_error("fault");
  });
  // Linux thread names hold at most 15 bytes plus the terminator, so the requested name comes back
  // cut to its first 15 bytes.
  EXPECT_EQ(name, "kelvovpn-update");
  // The reported stack may be larger than the size asked for, so only a lower bound is checked.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fault");
  }
  // A body that throws nothing gives a null exception_ptr.
  EXPECT_FALSE(run_on_named_thread("short", 1 << 20, [] {}));
}

}  // namespace
}  // namespace kelvo::process
