/*
 * Checks that read_small_file reads whole files, and checks its error messages for an oversize
 * file, a directory, a missing path and an endless device.
 */
#include "kelvo/common/file_read.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "kelvo/common/error.hpp"

namespace kelvo {
namespace {

std::string failure_of(const std::filesystem::path& path, std::size_t limit) {
  try {
    read_small_file(path, "test file", limit);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(ReadSmallFile, WholeFileUpToTheLimitAndTheSystemsWordsOtherwise) {
  // The directory name carries the process id to keep parallel runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("kelvo-file-read-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "eight";
  // Seven bytes with a NUL and 0xff, then x, make an eight-byte binary file.
  std::ofstream(file, std::ios::binary) << std::string("ab\0cd\xff\n", 7) << 'x';

  EXPECT_EQ(read_small_file(file, "test file", 8), std::string("ab\0cd\xff\nx", 8));
  // One byte over the limit fails with the file's description in the message.
  EXPECT_EQ(failure_of(file, 7), "the test file exceeds 7 bytes");
  EXPECT_EQ(failure_of(dir, 8), "Is a directory (os error 21)");
  EXPECT_EQ(failure_of(dir / "none", 8), "No such file or directory (os error 2)");
  // A file without end stops at the limit.
  EXPECT_EQ(failure_of("/dev/zero", MAX_SMALL_FILE_BYTES), "the test file exceeds 16777216 bytes");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
