// The engine's calls against their real state under /run and the real
// nftables table. Each test runs in a network namespace of its own, and
// refuses to run in the machine's.
#include <fcntl.h>
#include <grp.h>
#include <nftables/libnftables.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/test_support/flows.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/process.hpp"
#include "kelvo/wfp/engine_store.hpp"
#include "kelvo/wfp/errors.hpp"
#include "kelvo/wfp/fwpm.hpp"

namespace kelvo::wfp {
namespace {

namespace fs = std::filesystem;
using test_support::run_process;

constexpr Guid PROVIDER{0x6b656c76, 0x6f74, 0x6573, {0x74, 0x70, 0x72, 0x6f, 0x76, 0x69, 0x64, 0x65}};
constexpr Guid OTHER_PROVIDER{0x6b656c76, 0x6f74, 0x6573, {0x74, 0x6f, 0x74, 0x68, 0x65, 0x72, 0x70, 0x72}};
constexpr Guid SUBLAYER{0x6b656c76, 0x6f74, 0x6573, {0x74, 0x73, 0x75, 0x62, 0x6c, 0x61, 0x79, 0x72}};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ruleset() { return run_process({"nft", "list", "ruleset"}).out; }
// With the rules' handles: a table rewritten with the same rules lists differently.
std::string ruleset_with_handles() { return run_process({"nft", "-a", "list", "ruleset"}).out; }

// Runs nftables commands as another program would.
bool nft(const std::string& script) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_error(ctx);
  const bool ok = nft_run_cmd_from_buffer(ctx, script.c_str()) == 0;
  nft_ctx_free(ctx);
  return ok;
}

ino_t netns_inode() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Nested namespaces of the calling thread, left in the reverse order of entry
// (each scope returns to the one it was entered from).
class NetnsStack {
 public:
  ~NetnsStack() { clear(); }
  void push() { scopes_.push_back(std::make_unique<test_support::NetnsScope>()); }
  void pop() { scopes_.pop_back(); }
  void clear() {
    while (!scopes_.empty()) pop();
  }
  std::size_t size() const { return scopes_.size(); }

 private:
  std::vector<std::unique_ptr<test_support::NetnsScope>> scopes_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(test_support::in_initial_netns()) << "refusing to run in the machine's namespace"; }
  void TearDown() override {
    for (EngineHandle e : engines_) FwpmEngineClose0(e);
  }

  EngineHandle open() {
    EngineHandle e = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &e), ERROR_SUCCESS);
    engines_.push_back(e);
    return e;
  }

  // The state file of this namespace's engine.
  static std::string state_file() {
    EngineStore store;
    EXPECT_EQ(EngineStore::open(store), ERROR_SUCCESS);
    return store.state_file();
  }

  static Result add_identities(EngineHandle e) {
    Provider p;
    p.provider_key = PROVIDER;
    p.display_data = {u"test provider", u"a provider of the tests"};
    Provider other = p;
    other.provider_key = OTHER_PROVIDER;
    Sublayer s;
    s.sublayer_key = SUBLAYER;
    s.display_data = {u"test sublayer", nullptr};
    s.provider_key = &PROVIDER;
    s.weight = 0xFFFF;
    Result r = FwpmProviderAdd0(e, &p, nullptr);
    if (r == ERROR_SUCCESS) r = FwpmProviderAdd0(e, &other, nullptr);
    return r == ERROR_SUCCESS ? FwpmSubLayerAdd0(e, &s, nullptr) : r;
  }

  // A block filter of 198.51.100.N, owned by `provider` (none when null).
  static Result add_block(EngineHandle e, std::uint8_t n, const Guid* provider = &PROVIDER,
                          std::uint64_t* id = nullptr) {
    const std::u16string name = u"block " + std::u16string(1, static_cast<char16_t>(u'0' + n % 10));
    return add_address_filter(e, name, 0xC6336400u | n, 7, FWP_ACTION_BLOCK, provider, id);
  }

  // A filter of the one IPv4 address `address` (of every address when 0).
  static Result add_address_filter(EngineHandle e, const std::u16string& name, std::uint32_t address,
                                   std::uint8_t weight, ActionType action, const Guid* provider = &PROVIDER,
                                   std::uint64_t* id = nullptr) {
    const V4AddrAndMask target{address, address == 0 ? 0 : 0xFFFFFFFF};
    FilterCondition c;
    c.field_key = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c.condition_value.type = FWP_V4_ADDR_MASK;
    c.condition_value.v4_addr_mask = &target;
    Filter f;
    f.display_data = {name.c_str(), u"a test filter"};
    f.provider_key = provider;
    f.layer_key = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    f.sublayer_key = SUBLAYER;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = weight;
    f.num_filter_conditions = address == 0 ? 0 : 1;
    f.filter_condition = &c;
    f.action.type = action;
    return FwpmFilterAdd0(e, &f, nullptr, id);
  }

  // Every page an enumeration hands out, each request asking for 50.
  static std::vector<std::vector<std::uint64_t>> pages(EngineHandle e) {
    EnumHandle h = nullptr;
    EXPECT_EQ(FwpmFilterCreateEnumHandle0(e, nullptr, &h), ERROR_SUCCESS);
    std::vector<std::vector<std::uint64_t>> out;
    while (out.size() < 10) {
      Filter** entries = nullptr;
      std::uint32_t n = 0;
      EXPECT_EQ(FwpmFilterEnum0(e, h, 50, &entries, &n), ERROR_SUCCESS);
      out.emplace_back();
      for (std::uint32_t i = 0; i < n; ++i) out.back().push_back(entries[i]->filter_id);
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      EXPECT_EQ(entries, nullptr);
      if (n == 0) break;
    }
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(e, h), ERROR_SUCCESS);
    return out;
  }

  // The ids of every filter, page after page.
  static std::vector<std::uint64_t> ids(EngineHandle e) {
    std::vector<std::uint64_t> all;
    for (const auto& page : pages(e)) all.insert(all.end(), page.begin(), page.end());
    return all;
  }

  // A committed engine with `count` filters.
  EngineHandle committed_with(int count) {
    EngineHandle e = open();
    EXPECT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
    EXPECT_EQ(add_identities(e), ERROR_SUCCESS);
    for (int i = 0; i < count; ++i) EXPECT_EQ(add_block(e, static_cast<std::uint8_t>(i)), ERROR_SUCCESS);
    EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
    return e;
  }

  test_support::NetnsScope netns_;
  std::vector<EngineHandle> engines_;
};

TEST_F(EngineTest, ACommitJudgesTheConnectionsAlreadyOpen) {
  // Loopback flows: each packet passes the output and the input hook.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in tcp_at = test_support::loopback_v4(7100), udp_at = test_support::loopback_v4(7101);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&tcp_at), sizeof tcp_at), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&udp_at), sizeof udp_at), 0);
  const test_support::Flow tcp = test_support::Flow::tcp(listener, test_support::SocketAddress::of("127.0.0.1", 7100));
  const test_support::Flow udp = test_support::Flow::udp(server, test_support::SocketAddress::of("127.0.0.1", 7101));
  const auto expect_carried = [&](bool carried) {
    const test_support::Delivery d{carried, carried};
    const auto got = test_support::exchange({{&tcp, d}, {&udp, d}}, std::chrono::seconds(60), std::chrono::seconds(2));
    EXPECT_EQ(got, (std::vector<test_support::Delivery>{d, d}));
  };
  const auto commit = [&](auto change) {
    EngineHandle e = open();
    ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
    change(e);
    ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  };
  const auto remove_all = [&](EngineHandle e) {
    for (std::uint64_t id : ids(e)) ASSERT_EQ(FwpmFilterDeleteById0(e, id), ERROR_SUCCESS);
  };

  // A permit above a block of everything: the open flows go on.
  std::uint64_t permit = 0;
  commit([&](EngineHandle e) {
    ASSERT_EQ(add_identities(e), ERROR_SUCCESS);
    ASSERT_EQ(add_address_filter(e, u"block all", 0, 1, FWP_ACTION_BLOCK), ERROR_SUCCESS);
    ASSERT_EQ(add_address_filter(e, u"permit loopback", 0x7F000001, 15, FWP_ACTION_PERMIT, &PROVIDER, &permit),
              ERROR_SUCCESS);
  });
  expect_carried(true);
  // Without the permit they carry nothing either way.
  commit([&](EngineHandle e) { ASSERT_EQ(FwpmFilterDeleteById0(e, permit), ERROR_SUCCESS); });
  SCOPED_TRACE(ruleset());
  expect_carried(false);
  // And once no filter blocks them, they go on where they stopped.
  commit(remove_all);
  expect_carried(true);
  ::close(listener);
  ::close(server);
}

TEST_F(EngineTest, EnumerationPagesHoldFiftyAndEndWithAnEmptyOne) {
  EngineHandle e = committed_with(49);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  struct Case {
    std::size_t filters;
    std::vector<std::size_t> page_sizes;
  };
  const Case cases[] = {{49, {49, 0}}, {50, {50, 0}}, {51, {50, 1, 0}}, {100, {50, 50, 0}}};
  std::size_t held = 49;
  std::uint64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    for (; held < c.filters; ++held) ASSERT_EQ(add_block(e, 0, &PROVIDER, &last), ERROR_SUCCESS);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> ids;
    for (const auto& page : pages(e)) {
      sizes.push_back(page.size());
      ids.insert(ids.end(), page.begin(), page.end());
    }
    EXPECT_EQ(sizes, c.page_sizes);
    // In order of addition, each id once.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    if (last) {
      EXPECT_EQ(ids.back(), last);
    }
  }
  ASSERT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
}

TEST_F(EngineTest, EnumeratedFiltersCarryWhatWasAdded) {
  EngineHandle e = open();
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  ASSERT_EQ(add_identities(e), ERROR_SUCCESS);
  std::uint64_t owned = 0, unowned = 0;
  ASSERT_EQ(add_block(e, 5, &PROVIDER, &owned), ERROR_SUCCESS);
  ASSERT_EQ(add_block(e, 6, nullptr, &unowned), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);

  EngineHandle again = open();
  ASSERT_EQ(FwpmTransactionBegin0(again, 0), ERROR_SUCCESS);
  EnumHandle h = nullptr;
  ASSERT_EQ(FwpmFilterCreateEnumHandle0(again, nullptr, &h), ERROR_SUCCESS);
  Filter** entries = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(FwpmFilterEnum0(again, h, 50, &entries, &n), ERROR_SUCCESS);
  ASSERT_EQ(n, 2u);
  const Filter& f = *entries[0];
  EXPECT_EQ(f.filter_id, owned);
  EXPECT_NE(f.filter_key, Guid{});
  EXPECT_EQ(std::u16string(f.display_data.name), u"block 5");
  EXPECT_EQ(std::u16string(f.display_data.description), u"a test filter");
  ASSERT_NE(f.provider_key, nullptr);
  EXPECT_EQ(*f.provider_key, PROVIDER);
  EXPECT_EQ(f.layer_key, FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  EXPECT_EQ(f.sublayer_key, SUBLAYER);
  EXPECT_EQ(f.weight.type, FWP_UINT8);
  EXPECT_EQ(f.weight.uint8, 7);
  EXPECT_EQ(f.action.type, FWP_ACTION_BLOCK);
  ASSERT_EQ(f.num_filter_conditions, 1u);
  EXPECT_EQ(f.filter_condition[0].field_key, FWPM_CONDITION_IP_REMOTE_ADDRESS);
  ASSERT_EQ(f.filter_condition[0].condition_value.type, FWP_V4_ADDR_MASK);
  EXPECT_EQ(f.filter_condition[0].condition_value.v4_addr_mask->addr, 0xC6336405u);
  EXPECT_EQ(f.filter_condition[0].condition_value.v4_addr_mask->mask, 0xFFFFFFFFu);
  EXPECT_EQ(entries[1]->filter_id, unowned);
  EXPECT_EQ(entries[1]->provider_key, nullptr);
  FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(again, h), ERROR_SUCCESS);
  EXPECT_EQ(FwpmFilterEnum0(again, h, 50, &entries, &n), ERROR_INVALID_HANDLE);
}

TEST_F(EngineTest, ObjectsOutliveTheSessionAndExistingKeysAreRefused) {
  committed_with(1);
  EngineHandle e = open();
  EXPECT_EQ(add_identities(e), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(e, 0), FWP_E_TXN_IN_PROGRESS);
  EXPECT_EQ(add_identities(e), FWP_E_ALREADY_EXISTS);
  Sublayer s;
  s.sublayer_key = SUBLAYER;
  s.display_data = {u"again", nullptr};
  EXPECT_EQ(FwpmSubLayerAdd0(e, &s, nullptr), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(FwpmFilterDeleteById0(e, 12345), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionCommit0(e), FWP_E_NO_TXN_IN_PROGRESS);
}

TEST_F(EngineTest, AbortLeavesStateAndRulesAsTheyWere) {
  EngineHandle e = committed_with(3);
  const std::string state = read_text(state_file());
  const std::string rules = ruleset();
  ASSERT_NE(rules.find("table inet kelvo_wfp"), std::string::npos) << rules;

  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  const auto before = ids(e);
  ASSERT_EQ(FwpmFilterDeleteById0(e, before.front()), ERROR_SUCCESS);
  ASSERT_EQ(add_block(e, 9), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 3u);
  ASSERT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);

  EXPECT_EQ(read_text(state_file()), state);
  EXPECT_EQ(ruleset(), rules);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e), before);
  // Closing with the transaction open aborts it too.
  ASSERT_EQ(add_block(e, 9), ERROR_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(e), ERROR_SUCCESS);
  engines_.clear();
  EXPECT_EQ(read_text(state_file()), state);
}

TEST_F(EngineTest, CommitEnforcesAndRemovingEveryFilterRemovesTheTable) {
  EngineHandle e = committed_with(2);
  const std::string rules = ruleset();
  EXPECT_NE(rules.find("ip daddr 198.51.100.0 drop comment \"filter 1\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip daddr 198.51.100.1 drop comment \"filter 2\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip saddr 198.51.100.1 drop comment \"filter 2\""), std::string::npos) << rules;
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  for (std::uint64_t id : ids(e)) ASSERT_EQ(FwpmFilterDeleteById0(e, id), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  EXPECT_EQ(ruleset(), "");
  // The provider and sublayer stay.
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(add_identities(e), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
}

TEST_F(EngineTest, FailingCommitChangesNothing) {
  EngineHandle e = committed_with(2);
  const std::string path = state_file();
  const std::string state = read_text(path);
  const std::string rules = ruleset();

  // The new state cannot be written: a directory stands where it goes.
  ASSERT_TRUE(fs::create_directory(path + ".new"));
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  ASSERT_EQ(add_block(e, 3), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_WRITE_FAULT);
  EXPECT_EQ(FwpmTransactionAbort0(e), FWP_E_NO_TXN_IN_PROGRESS);
  fs::remove(path + ".new");
  EXPECT_EQ(read_text(path), state);
  EXPECT_EQ(ruleset(), rules);

  // nftables refuses the table: another program holds it.
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  for (std::uint64_t id : ids(e)) ASSERT_EQ(FwpmFilterDeleteById0(e, id), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  nft_ctx* holder = nft_ctx_new(NFT_CTX_DEFAULT);
  ASSERT_EQ(nft_run_cmd_from_buffer(holder, "add table inet kelvo_wfp { flags owner ; }"), 0);
  const std::string emptied = read_text(path);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_INVALID_DATA);  // not a table of the engine's
  nft_ctx_free(holder);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  ASSERT_EQ(add_block(e, 4), ERROR_SUCCESS);
  holder = nft_ctx_new(NFT_CTX_DEFAULT);
  ASSERT_EQ(nft_run_cmd_from_buffer(holder, "add table inet kelvo_wfp { flags owner ; }"), 0);
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_GEN_FAILURE);
  nft_ctx_free(holder);
  EXPECT_EQ(read_text(path), emptied);
  EXPECT_FALSE(fs::exists(path + ".new"));
  EXPECT_EQ(ruleset(), "");
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 0u);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
}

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

TEST_F(EngineTest, RulesChangedFromOutsideAreRestoredFromTheStateAtTheNextBegin) {
  committed_with(3);
  const std::string rules = ruleset();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rules, m, std::regex("chain (sl_[0-9a-f]+) \\{"))) << rules;
  const std::string chain = "inet kelvo_wfp " + m[1].str();

  // Rules in force as the state renders them are left as they are.
  const auto begin_and_abort = [&] {
    EngineHandle e = open();
    ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
    EXPECT_EQ(ids(e).size(), 3u);
    EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
  };
  std::string listed = ruleset_with_handles();
  begin_and_abort();
  EXPECT_EQ(ruleset_with_handles(), listed);

  struct Case {
    const char* what;
    std::string script;  // {} stands for the chain, # for the handle of its first rule
  };
  const Case cases[] = {
      {"chain flushed", "flush chain {}"},
      {"first rule deleted", "delete rule {} handle #"},
      {"first rule replaced", "replace rule {} handle # ip daddr 198.51.100.0 accept"},
      {"accept put in front", "insert rule {} accept"},
      {"chain deleted", "flush chain {0}\ndelete chain {0}"},
      {"table made dormant", "add table inet kelvo_wfp {{ flags dormant ; }}"},
      {"chain of another added",
       "add chain inet kelvo_wfp early {{ type filter hook output priority -300 ; }}\n"
       "add rule inet kelvo_wfp early notrack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::smatch h;
    ASSERT_TRUE(std::regex_search(listed, h, std::regex("drop comment \"filter 1\" # handle ([0-9]+)"))) << listed;
    const std::string script =
        std::regex_replace(fmt::format(fmt::runtime(c.script), chain), std::regex("#"), h[1].str());
    ASSERT_TRUE(nft(script)) << script;
    ASSERT_NE(ruleset(), rules);
    begin_and_abort();
    EXPECT_EQ(ruleset(), rules);
    listed = ruleset_with_handles();
    begin_and_abort();
    EXPECT_EQ(ruleset_with_handles(), listed);
  }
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

TEST_F(EngineTest, CallersWithoutTheRightsAreDeniedAtOpenAndChangeNothing) {
  committed_with(1);
  const std::string state = read_text(state_file());
  const std::string rules = ruleset_with_handles();
  struct Case {
    const char* who;
    bool (*become)();
  };
  const Case cases[] = {
      {"root without CAP_NET_ADMIN",
       [] {
         cap_t caps = cap_get_proc();
         cap_value_t net_admin = CAP_NET_ADMIN;
         const bool ok =
             caps && cap_set_flag(caps, CAP_EFFECTIVE, 1, &net_admin, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
         if (caps) cap_free(caps);
         return ok;
       }},
      // Leaving uid 0 for good clears every capability.
      {"uid 65534",
       [] {
         return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                ::setresuid(65534, 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // The caller is a child of this process, in this namespace; it tells by
    // its exit status: 0 denied, 1 not denied, 2 could not become the caller.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!c.become()) ::_exit(2);
      EngineHandle e = nullptr;
      const Result r = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &e);
      ::_exit(r == ERROR_ACCESS_DENIED && e == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(read_text(state_file()), state);
  EXPECT_EQ(ruleset_with_handles(), rules);
}

TEST_F(EngineTest, InterfaceAliasesOfThisNamespace) {
  ASSERT_EQ(run_process({"ip", "link", "add", "kvwfp0", "type", "veth", "peer", "name", "kvwfp1"}).status, 0);
  const char16_t lone_surrogate[] = {u'l', 0xDC00, 0};
  struct Case {
    const char16_t* alias;
    Result expected;
  };
  const Case cases[] = {{u"lo", ERROR_SUCCESS},         {u"kvwfp0", ERROR_SUCCESS},
                        {u"LO", ERROR_INVALID_PARAMETER}, {u"lo ", ERROR_INVALID_PARAMETER},
                        {u"", ERROR_INVALID_PARAMETER},   {u"nosuch0", ERROR_INVALID_PARAMETER},
                        {u"abcdefghijklmnopq", ERROR_INVALID_PARAMETER}, {lone_surrogate, ERROR_INVALID_PARAMETER},
                        {nullptr, ERROR_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    NetLuid luid;
    EXPECT_EQ(ConvertInterfaceAliasToLuid(c.alias, &luid), c.expected);
  }
  NetLuid lo;
  ASSERT_EQ(ConvertInterfaceAliasToLuid(u"lo", &lo), ERROR_SUCCESS);
  EXPECT_EQ(lo.value, std::uint64_t{1} << 24);
}

}  // namespace
}  // namespace kelvo::wfp
