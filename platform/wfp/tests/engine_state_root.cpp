// The engine's state files under /run: what is trusted, what is refused at
// once, what a namespace inherits, and who may read them.
#include "engine_fixture.hpp"

namespace kelvo::wfp {
namespace {

TEST_F(EngineTest, StateThatCannotBeTrustedIsAnErrorWhileRulesStay) {
  EngineHandle e = committed_with(2);
  const std::string path = state_file();
  const std::string state = read_text(path);
  const std::string rules = ruleset();
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file at all
    Result expected;
  };
  const Case cases[] = {
      {"garbage", "{\"identity\":", ERROR_FILE_CORRUPT},
      {"empty", "", ERROR_FILE_CORRUPT},
      {"missing while the table is in force", std::nullopt, ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    EXPECT_EQ(FwpmTransactionBegin0(e, 0), c.expected);
    EXPECT_EQ(ruleset(), rules);
  }
  EXPECT_EQ(os_error(ERROR_FILE_CORRUPT).message(),
            "The filtering engine's state under /run/kelvo-wfp is corrupt. (os error 1392)");
  std::ofstream(path) << state;
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 2u);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);

  // A table removed from outside takes its filters with it; the rest stays.
  ASSERT_EQ(run_process({"nft", "delete", "table", "inet", "kelvo_wfp"}).status, 0);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 0u);
  EXPECT_EQ(add_identities(e), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
}

TEST_F(EngineTest, AStateFileThatIsNoRegularFileOrTooLargeIsAnErrorAtOnce) {
  EngineHandle e = committed_with(2);
  const std::string path = state_file();
  const std::string state = read_text(path);
  const std::string rules = ruleset();
  const std::string elsewhere = path + ".elsewhere";
  std::ofstream(elsewhere) << state;
  struct Case {
    const char* what;
    std::function<void()> make;
    Result expected;
    std::string message;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ERROR_BAD_FILE_TYPE,
       "The filtering engine's state under /run/kelvo-wfp is not a regular file. (os error 222)"},
      // Even to the very state it replaced.
      {"symbolic link", [&] { fs::create_symlink(elsewhere, path); }, ERROR_BAD_FILE_TYPE,
       "The filtering engine's state under /run/kelvo-wfp is not a regular file. (os error 222)"},
      {"directory", [&] { fs::create_directory(path); }, ERROR_BAD_FILE_TYPE,
       "The filtering engine's state under /run/kelvo-wfp is not a regular file. (os error 222)"},
      // The state itself, padded past the bound with white space that would parse.
      {"oversized",
       [&] { std::ofstream(path) << state << std::string(MAX_STATE_SIZE + 1 - state.size(), ' '); },
       ERROR_FILE_TOO_LARGE,
       "The filtering engine's state under /run/kelvo-wfp is larger than 16 MiB. (os error 223)"},
  };
  // A call that waits on a FIFO is released by a writer, once the test has failed.
  const auto begin_at_once = [&] {
    auto begin = std::async(std::launch::async, [&] { return FwpmTransactionBegin0(e, 0); });
    if (begin.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "FwpmTransactionBegin0 waits";
      for (const std::string& fifo : {path, path + ".new"}) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
    }
    return begin.get();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    c.make();
    const Result r = begin_at_once();
    EXPECT_EQ(r, c.expected);
    if (r == ERROR_SUCCESS) FwpmTransactionAbort0(e);
    EXPECT_EQ(os_error(c.expected).message(), c.message);
    EXPECT_EQ(ruleset(), rules);
  }
  fs::remove_all(path);
  fs::remove(elsewhere);
  std::ofstream(path) << state;
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 2u);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);

  // The new state on its way, when it is no regular file, never reached the
  // table: it is passed over, and the commit after it writes a file of its own.
  ASSERT_EQ(::mkfifo((path + ".new").c_str(), 0600), 0);
  ASSERT_EQ(begin_at_once(), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 2u);
  ASSERT_EQ(add_block(e, 3), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(path + ".new"));
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 3u);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
}

TEST_F(EngineTest, ACommitWhoseStateWouldBeTooLargeChangesNothing) {
  EngineHandle e = committed_with(1);
  const std::string path = state_file();
  const std::string state = read_text(path);
  const std::string rules = ruleset();
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  const std::u16string name(MAX_STATE_SIZE, u'n');
  ASSERT_EQ(add_address_filter(e, name, 0xC6336409, 7, FWP_ACTION_BLOCK), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_TRUE(read_text(path) == state);
  EXPECT_FALSE(fs::exists(path + ".new"));
  EXPECT_EQ(ruleset(), rules);
}

TEST_F(EngineTest, ANewNamespaceInheritsNothingFromOneThatHadItsInode) {
  committed_with(2);
  const std::string dead = read_text(state_file());
  test_support::NetnsScope fresh;
  ASSERT_FALSE(test_support::in_initial_netns());
  // The kernel gives a new namespace the inode of one just gone; that one's
  // files carry its cookie, and a damaged state among them must not matter.
  const std::string path = state_file();
  const std::string inode_part = path.substr(0, path.rfind('-') + 1);
  std::ofstream(inode_part + "1.json") << "{damaged";
  ASSERT_TRUE(fs::create_directory(inode_part + "1.json.new"));
  // A state of an earlier boot under this very name is no state of ours either.
  std::string earlier_boot = dead;
  const auto boot = earlier_boot.find("\"boot_id\":\"") + 11;
  earlier_boot[boot] = earlier_boot[boot] == '0' ? '1' : '0';
  std::ofstream(path) << earlier_boot;

  EngineHandle e = open();
  EXPECT_FALSE(fs::exists(inode_part + "1.json"));
  EXPECT_FALSE(fs::exists(inode_part + "1.json.new"));
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 0u);
  EXPECT_EQ(add_identities(e), ERROR_SUCCESS);
  ASSERT_EQ(add_block(e, 1), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  EXPECT_NE(read_text(path), earlier_boot);
  FwpmEngineClose0(e);
  engines_.pop_back();
}

TEST_F(EngineTest, ANamespaceGivenADeletedOnesInodeStartsEmpty) {
  // The kernel frees a namespace's inode a moment after its end and hands
  // out the lowest free one: a namespace given a lower one is kept, so that
  // the next one gets past it; one given a higher one came too early. Now and
  // then a namespace elsewhere takes the inode first: then a new round.
  NetnsStack created;
  std::string dead_state;
  bool reused = false;
  for (int round = 0; round < 3 && !reused; ++round) {
    ino_t dead = 0;
    {
      test_support::NetnsScope gone;
      dead = netns_inode();
      EngineHandle e = committed_with(2);
      dead_state = state_file();
      ASSERT_NE(ruleset(), "");
      FwpmEngineClose0(e);
      engines_.pop_back();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!reused && created.size() < 64 && std::chrono::steady_clock::now() < deadline) {
      created.push();
      const ino_t inode = netns_inode();
      reused = inode == dead;
      if (!reused && inode > dead) {
        created.pop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!reused) {
      created.clear();
      fs::remove(dead_state);
    }
  }
  if (!reused) GTEST_SKIP() << "in three rounds, no new namespace got the inode of one just deleted";
  ASSERT_FALSE(test_support::in_initial_netns());

  ASSERT_TRUE(fs::exists(dead_state));
  EngineHandle e = open();
  EXPECT_FALSE(fs::exists(dead_state));
  const std::string path = state_file();
  EXPECT_NE(path, dead_state);
  EXPECT_EQ(path.substr(0, path.rfind('-')), dead_state.substr(0, dead_state.rfind('-')));
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 0u);
  EXPECT_EQ(add_identities(e), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
  EXPECT_EQ(ruleset(), "");
  FwpmEngineClose0(e);
  engines_.pop_back();
}

TEST_F(EngineTest, FilesAreRootOnlyAndATransactionHoldsTheLock) {
  EngineHandle e = committed_with(1);
  const fs::path path = state_file();
  struct stat st {};
  ASSERT_EQ(::stat(std::string(STATE_DIR).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".new"));

  std::string lock_file = path.string();
  lock_file.replace(lock_file.size() - 5, 5, ".lock");
  const int other = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

}  // namespace
}  // namespace kelvo::wfp
