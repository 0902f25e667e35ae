// The fixture of the engine's tests against their real state under /run
// and the real nftables table: each test runs in a network namespace of its
// own, and refuses to run in the machine's.
#pragma once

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

namespace fs = std::filesystem;
using test_support::run_process;

constexpr Guid PROVIDER{0x6b656c76, 0x6f74, 0x6573, {0x74, 0x70, 0x72, 0x6f, 0x76, 0x69, 0x64, 0x65}};
constexpr Guid OTHER_PROVIDER{0x6b656c76, 0x6f74, 0x6573, {0x74, 0x6f, 0x74, 0x68, 0x65, 0x72, 0x70, 0x72}};
constexpr Guid SUBLAYER{0x6b656c76, 0x6f74, 0x6573, {0x74, 0x73, 0x75, 0x62, 0x6c, 0x61, 0x79, 0x72}};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string ruleset() { return run_process({"nft", "list", "ruleset"}).out; }
// With the rules' handles: a table rewritten with the same rules lists differently.
inline std::string ruleset_with_handles() { return run_process({"nft", "-a", "list", "ruleset"}).out; }

// Runs nftables commands as another program would.
inline bool nft(const std::string& script) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_error(ctx);
  const bool ok = nft_run_cmd_from_buffer(ctx, script.c_str()) == 0;
  nft_ctx_free(ctx);
  return ok;
}

inline ino_t netns_inode() {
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

}  // namespace kelvo::wfp
