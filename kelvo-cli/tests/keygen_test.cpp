/*
 * Checks cmd_keygen both directly and through the program. On success it writes a 32-byte secret
 * with mode 0600 and prints the path and the matching X25519 public key. On a file error it prints
 * nothing and throws the system error. TempDir gives each test its own directory, removed
 * afterwards, and read_all and mode_of read back what was written.
 */
#include "kelvo/cli/keygen.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/core/crypto.hpp"
#include "run_cli.hpp"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The process id and the test name keep concurrent runs and different tests from sharing a
  // directory.
  fs::path path = fs::temp_directory_path() / ("kelvo-keygen-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Only the permission bits are kept, so file-type bits do not disturb the comparison with 0600.
  return st.st_mode & 0777;
}

// Fresh and existing files: exactly the 32 secret bytes, owner-only, and the
// printed public key belongs to that secret.
TEST(Keygen, WritesTheSecretAndPrintsThePublicKey) {
  TempDir dir;
  const fs::path existing = dir.path / "old.key";
  // An existing 100-byte file that others can read: keygen must both cut it to 32 bytes and
  // tighten it to 0600.
  std::ofstream(existing) << std::string(100, 'x');
  ::chmod(existing.c_str(), 0644);
  for (const fs::path& out : {dir.path / "server.key", existing}) {
    ::testing::internal::CaptureStdout();
    cmd_keygen(out);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string secret = read_all(out);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(mode_of(out), 0600u);
    core::Key sk{};
    std::copy(secret.begin(), secret.end(), sk.begin());
    core::Key base{};
    // The X25519 base point has u = 9; multiplying the written secret by it gives the public key
    // the program should have printed.
    base[0] = 9;
    const std::string pub = hex_lower(core::x25519(sk, base));
    EXPECT_EQ(printed, "Server keypair generated.\n  Secret key: " + out.string() + "\n  Public key: " + pub +
                           "\n\nDistribute the public key to clients via Backend API.\n"
                           "Keep the secret key file safe (chmod 600).\n");
  }
}

TEST(Keygen, PathIsShownAsTypedWithInvalidBytesReplaced) {
  TempDir dir;
  // A lone invalid byte followed by a valid two-byte sequence.
  const fs::path out = dir.path / "k\xff\xc3\xa9y";
  ::testing::internal::CaptureStdout();
  cmd_keygen(out);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // In the printed path the invalid byte becomes the UTF-8 replacement character and the valid
  // sequence after it is kept.
  EXPECT_NE(printed.find("  Secret key: " + (dir.path / "k\xEF\xBF\xBD\xc3\xa9y").string() + "\n"), std::string::npos)
      << printed;
}

TEST(Keygen, FileErrorsAreTheSystemErrorAndPrintNothing) {
  TempDir dir;
  struct Case {
    fs::path path;
    std::string error;
  };
  // A path under a directory that does not exist, and the directory itself, which cannot be opened
  // as a file.
  const Case cases[] = {
      {dir.path / "missing" / "server.key", "No such file or directory (os error 2)"},
      {dir.path, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    try {
      cmd_keygen(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{c.error});
    }
    // Nothing is printed before the file is written, so a failure leaves stdout empty.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

// The same through the program: exit status, streams and the file.
TEST(Keygen, ThroughTheProgram) {
  TempDir dir;
  const fs::path out = dir.path / "server.key";
  const auto ok = kelvo::testing::run_cli({"keygen", "--output", out.string()});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out.rfind("Server keypair generated.\n  Secret key: " + out.string() + "\n  Public key: ", 0), 0u)
      << ok.out;
  EXPECT_EQ(read_all(out).size(), 32u);
  EXPECT_EQ(mode_of(out), 0600u);

  // -o is the short form of --output; a failure gives status 1 and puts the error on stderr after
  // Error:.
  const auto missing = kelvo::testing::run_cli({"keygen", "-o", (dir.path / "no" / "such.key").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kelvo::cli
