// The engine's calls against the real nftables table: what a transaction
// enforces, enumerates, aborts and restores, and who may make it.
#include "engine_fixture.hpp"

namespace kelvo::wfp {
namespace {

// Checks that a commit applies to TCP and UDP flows opened before it, both by stopping them and by
// letting them resume.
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
  // Each flow must either carry traffic both ways or carry none, and the two flows must agree.
  const auto expect_carried = [&](bool carried) {
    const test_support::Delivery d{carried, carried};
    const auto got = test_support::exchange({{&tcp, d}, {&udp, d}}, std::chrono::seconds(60), std::chrono::seconds(2));
    EXPECT_EQ(got, (std::vector<test_support::Delivery>{d, d}));
  };
  // Each change uses a freshly opened engine in its own transaction, so it starts from the
  // committed state only.
  const auto commit = [&](auto change) {
    EngineHandle e = open();
    ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
    change(e);
    ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  };
  // The ids are enumerated inside the same transaction that deletes them.
  const auto remove_all = [&](EngineHandle e) {
    for (std::uint64_t id : ids(e)) ASSERT_EQ(FwpmFilterDeleteById0(e, id), ERROR_SUCCESS);
  };

  // A permit above a block of everything: the open flows go on.
  std::uint64_t permit = 0;
  // Address 0 gives a filter without conditions that matches everything; the permit's weight 15
  // puts its rule ahead of the block at weight 1, because rules are emitted by descending weight.
  commit([&](EngineHandle e) {
    ASSERT_EQ(add_identities(e), ERROR_SUCCESS);
    ASSERT_EQ(add_address_filter(e, u"block all", 0, 1, FWP_ACTION_BLOCK), ERROR_SUCCESS);
    ASSERT_EQ(add_address_filter(e, u"permit loopback", 0x7F000001, 15, FWP_ACTION_PERMIT, &PROVIDER, &permit),
              ERROR_SUCCESS);
  });
  expect_carried(true);
  // Without the permit they carry nothing either way.
  commit([&](EngineHandle e) { ASSERT_EQ(FwpmFilterDeleteById0(e, permit), ERROR_SUCCESS); });
  // Prints the ruleset in force if the next expectation fails.
  SCOPED_TRACE(ruleset());
  expect_carried(false);
  // And once no filter blocks them, they go on where they stopped.
  commit(remove_all);
  // The same sockets carry traffic again; none of them is reopened.
  expect_carried(true);
  ::close(listener);
  ::close(server);
}

// Checks that enumeration pages hold at most 50 entries, end with an empty page, and list ids in
// order of addition.
TEST_F(EngineTest, EnumerationPagesHoldFiftyAndEndWithAnEmptyOne) {
  EngineHandle e = committed_with(49);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  struct Case {
    std::size_t filters;
    std::vector<std::size_t> page_sizes;
  };
  // The cases build on each other: each adds filters until the count is reached, then enumerates
  // everything; 51 filters give pages of 50, 1 and 0.
  const Case cases[] = {{49, {49, 0}}, {50, {50, 0}}, {51, {50, 1, 0}}, {100, {50, 50, 0}}};
  std::size_t held = 49;
  std::uint64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    // `held` starts at the 49 committed filters; the additions stay uncommitted but are enumerated
    // from the working state.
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
    // Together with the sort check this means the ids strictly increase.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // `last` stays 0 in the first case, where no filter is added in this transaction.
    if (last) {
      EXPECT_EQ(ids.back(), last);
    }
  }
  // Discards all uncommitted additions.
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

  // A second engine sees only what was committed, so the checks below cover what survives the
  // store.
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
  // add_block(e, 5) sets the address to 0xC6336400 | 5.
  EXPECT_EQ(f.filter_condition[0].condition_value.v4_addr_mask->addr, 0xC6336405u);
  EXPECT_EQ(f.filter_condition[0].condition_value.v4_addr_mask->mask, 0xFFFFFFFFu);
  EXPECT_EQ(entries[1]->filter_id, unowned);
  EXPECT_EQ(entries[1]->provider_key, nullptr);
  FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(again, h), ERROR_SUCCESS);
  // The destroyed handle is no longer in the engine's list.
  EXPECT_EQ(FwpmFilterEnum0(again, h, 50, &entries, &n), ERROR_INVALID_HANDLE);
}

TEST_F(EngineTest, ObjectsOutliveTheSessionAndExistingKeysAreRefused) {
  committed_with(1);
  EngineHandle e = open();
  // Changes need a transaction before anything else is checked.
  EXPECT_EQ(add_identities(e), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(e, 0), FWP_E_TXN_IN_PROGRESS);
  // The providers and sublayer committed by committed_with are already present.
  EXPECT_EQ(add_identities(e), FWP_E_ALREADY_EXISTS);
  Sublayer s;
  s.sublayer_key = SUBLAYER;
  s.display_data = {u"again", nullptr};
  EXPECT_EQ(FwpmSubLayerAdd0(e, &s, nullptr), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(FwpmFilterDeleteById0(e, 12345), FWP_E_FILTER_NOT_FOUND);
  // Committing a transaction whose changes all failed still succeeds and writes nothing.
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
  // One filter was deleted and one added, so the three remain three.
  EXPECT_EQ(ids(e).size(), 3u);
  ASSERT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);

  // Neither the state file nor the ruleset changed.
  EXPECT_EQ(read_text(state_file()), state);
  EXPECT_EQ(ruleset(), rules);
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e), before);
  // Closing with the transaction open aborts it too.
  ASSERT_EQ(add_block(e, 9), ERROR_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(e), ERROR_SUCCESS);
  // Cleared so TearDown does not close the deleted engine again.
  engines_.clear();
  EXPECT_EQ(read_text(state_file()), state);
}

TEST_F(EngineTest, CommitEnforcesAndRemovingEveryFilterRemovesTheTable) {
  EngineHandle e = committed_with(2);
  const std::string rules = ruleset();
  // Filter ids 1 and 2 are the blocks of .0 and .1; the output chain matches the destination and
  // the input chain matches the source.
  EXPECT_NE(rules.find("ip daddr 198.51.100.0 drop comment \"filter 1\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip daddr 198.51.100.1 drop comment \"filter 2\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip saddr 198.51.100.1 drop comment \"filter 2\""), std::string::npos) << rules;
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  for (std::uint64_t id : ids(e)) ASSERT_EQ(FwpmFilterDeleteById0(e, id), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  // With no filters left, the table is deleted and nothing else is added, so the ruleset is empty.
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
  // The failed commit still ends the transaction.
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_WRITE_FAULT);
  EXPECT_EQ(FwpmTransactionAbort0(e), FWP_E_NO_TXN_IN_PROGRESS);
  fs::remove(path + ".new");
  EXPECT_EQ(read_text(path), state);
  EXPECT_EQ(ruleset(), rules);

  // nftables refuses the table: another program holds it.
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  for (std::uint64_t id : ids(e)) ASSERT_EQ(FwpmFilterDeleteById0(e, id), ERROR_SUCCESS);
  // This commit empties the state, so no engine table should be present afterwards.
  ASSERT_EQ(FwpmTransactionCommit0(e), ERROR_SUCCESS);
  nft_ctx* holder = nft_ctx_new(NFT_CTX_DEFAULT);
  // A table flagged owner belongs to this context, and others cannot change it until the context
  // is freed.
  ASSERT_EQ(nft_run_cmd_from_buffer(holder, "add table inet kelvo_wfp { flags owner ; }"), 0);
  const std::string emptied = read_text(path);
  // Begin refuses because a table is present while the state holds no filters.
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_INVALID_DATA);  // not a table of the engine's
  nft_ctx_free(holder);
  // Freeing the holder removed its table, so the state and the rules agree again.
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  ASSERT_EQ(add_block(e, 4), ERROR_SUCCESS);
  holder = nft_ctx_new(NFT_CTX_DEFAULT);
  ASSERT_EQ(nft_run_cmd_from_buffer(holder, "add table inet kelvo_wfp { flags owner ; }"), 0);
  // The rules cannot be written, so the state file keeps its emptied contents and the temporary
  // file is removed.
  EXPECT_EQ(FwpmTransactionCommit0(e), ERROR_GEN_FAILURE);
  nft_ctx_free(holder);
  EXPECT_EQ(read_text(path), emptied);
  EXPECT_FALSE(fs::exists(path + ".new"));
  EXPECT_EQ(ruleset(), "");
  ASSERT_EQ(FwpmTransactionBegin0(e, 0), ERROR_SUCCESS);
  EXPECT_EQ(ids(e).size(), 0u);
  EXPECT_EQ(FwpmTransactionAbort0(e), ERROR_SUCCESS);
}

// Checks that a begin leaves rules that match the state alone and rewrites rules changed from
// outside.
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
  // Rule handles change whenever the table is rewritten, so equal listings with handles show that
  // begin did not rewrite the table.
  std::string listed = ruleset_with_handles();
  begin_and_abort();
  EXPECT_EQ(ruleset_with_handles(), listed);

  struct Case {
    const char* what;
    std::string script;  // {} stands for the chain, # for the handle of its first rule
  };
  // Each case changes the table from outside in a different way.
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
    // The handle is taken from the latest listing, because each restore gives the rules new
    // handles.
    ASSERT_TRUE(std::regex_search(listed, h, std::regex("drop comment \"filter 1\" # handle ([0-9]+)"))) << listed;
    const std::string script =
        std::regex_replace(fmt::format(fmt::runtime(c.script), chain), std::regex("#"), h[1].str());
    ASSERT_TRUE(nft(script)) << script;
    // The outside change did take effect.
    ASSERT_NE(ruleset(), rules);
    begin_and_abort();
    // Begin put the rules back as the state renders them.
    EXPECT_EQ(ruleset(), rules);
    listed = ruleset_with_handles();
    begin_and_abort();
    // Once restored, the table is left as it is by the next begin.
    EXPECT_EQ(ruleset_with_handles(), listed);
  }
}

// Checks that opening is refused without CAP_NET_ADMIN or as an unprivileged user, and that
// neither attempt changes the state or the rules.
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
      // Status 2 fails the test as well, since the expectation is 0.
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
  // The children's attempts left the state file and the rules as they were, handles included.
  EXPECT_EQ(read_text(state_file()), state);
  EXPECT_EQ(ruleset_with_handles(), rules);
}

TEST_F(EngineTest, InterfaceAliasesOfThisNamespace) {
  // Creates a veth pair in the test's namespace, so kvwfp0 resolves here.
  ASSERT_EQ(run_process({"ip", "link", "add", "kvwfp0", "type", "veth", "peer", "name", "kvwfp1"}).status, 0);
  // A lone low surrogate cannot be converted to UTF-8.
  const char16_t lone_surrogate[] = {u'l', 0xDC00, 0};
  struct Case {
    const char16_t* alias;
    Result expected;
  };
  // Lookup is exact: "LO" and "lo " do not match lo, and the 17-character alias is too long for an
  // interface name.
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
  // lo has index 1 in a new namespace, shifted above the low 24 bits.
  EXPECT_EQ(lo.value, std::uint64_t{1} << 24);
}

}  // namespace
}  // namespace kelvo::wfp
