/*
 * Tests the updater's console and log output: where the log file is placed, that say prints a line
 * to standard output and then appends the same line to the log, and that append_log writes to the
 * log alone. It also tests how a log that cannot be opened surfaces. The failure is an Error whose
 * chain names the log path and then the system's reason, and it comes only after the console line
 * has been printed.
 */
#include "kelvo/updater/console.hpp"

#include <gtest/gtest.h>

#include "kelvo/common/error.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;

TEST(LogFile, LocationFollowsLocalAppData) {
  TempDir dir;
  {
    ScopedEnv env({{"LOCALAPPDATA", (dir.path / "local").string()}, {"TMPDIR", dir.path.string()}});
    EXPECT_EQ(log_file_path(), dir.path / "local" / "KelvoVPN" / "updater.log");
  }
  // With LOCALAPPDATA unset, or holding a byte that is not valid UTF-8, the path falls back to a
  // fixed file name directly under TMPDIR.
  for (std::optional<std::string> local : {std::optional<std::string>(), std::optional<std::string>("/data/\xff")}) {
    ScopedEnv env({{"LOCALAPPDATA", local}, {"TMPDIR", dir.path.string()}});
    EXPECT_EQ(log_file_path(), dir.path / "kelvovpn-updater.log");
  }
}

// The folder is made, lines are appended across calls and runs, and an empty
// message is a lone line feed on both outputs.
TEST(Say, ConsoleAndLogLineByLine) {
  TempDir dir;
  // Two missing folder levels show that the log's parent folders are created on demand.
  ScopedEnv env({{"LOCALAPPDATA", (dir.path / "local" / "deeper").string()}});
  const fs::path log = dir.path / "local" / "deeper" / "KelvoVPN" / "updater.log";
  ::testing::internal::CaptureStdout();
  say("KelvoVPN updater started");
  append_log("log only");
  say("");
  say("Manifest: /tmp/m \xc3\xa9.json");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "KelvoVPN updater started\n\nManifest: /tmp/m \xc3\xa9.json\n");
  EXPECT_EQ(read_text(log), "KelvoVPN updater started\nlog only\n\nManifest: /tmp/m \xc3\xa9.json\n");
}

TEST(Say, AnUnwritableLogIsTheCallersFailureAfterTheConsoleLine) {
  TempDir dir;
  ScopedEnv env({{"LOCALAPPDATA", dir.path.string()}});
  const fs::path log = dir.path / "KelvoVPN" / "updater.log";
  fs::create_directories(log);  // a folder where the file belongs
  ::testing::internal::CaptureStdout();
  try {
    say("KelvoVPN updater started");
    // Reached only if say returned normally, which counts as a failure here.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"open log " + log.string(), "Is a directory (os error 21)"}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "KelvoVPN updater started\n");

  // A folder that cannot be made: the open reports it.
  write_text(dir.path / "file", "");
  ScopedEnv under_a_file({{"LOCALAPPDATA", (dir.path / "file").string()}});
  try {
    append_log("x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"open log " + (dir.path / "file/KelvoVPN/updater.log").string(),
                                                   "Not a directory (os error 20)"}));
  }
}

}  // namespace
}  // namespace kelvo::updater
