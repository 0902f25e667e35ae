// The engine's state without the system: what additions accept, how the
// filters become nftables rules, how a saved state and nftables' listings are
// read back, and which state a crash or an outside change leaves in force.
#include <gtest/gtest.h>

#include "kelvo/wfp/engine_state.hpp"
#include "kelvo/wfp/engine_store.hpp"
#include "kelvo/wfp/errors.hpp"
#include "kelvo/wfp/nft_rules.hpp"

namespace kelvo::wfp {
namespace {

constexpr Guid PROVIDER{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// HIGH and LOW serve as sublayer keys; their first word names the chains in the expected script
// (sl_aaaaaaaa…, sl_bbbbbbbb…), and the remaining zero fields fill out the 32 hex digits.
constexpr Guid HIGH{0xaaaaaaaa, 0, 0, {}};
constexpr Guid LOW{0xbbbbbbbb, 0, 0, {}};

// The condition keeps a pointer to value rather than a copy, so value has to outlive every use of
// the returned condition, including the add_filter call that reads it.
FilterCondition address(const V4AddrAndMask& value) {
  FilterCondition c;
  c.field_key = FWPM_CONDITION_IP_REMOTE_ADDRESS;
  c.condition_value.type = FWP_V4_ADDR_MASK;
  c.condition_value.v4_addr_mask = &value;
  return c;
}

// Only FWP_UINT8 goes into the byte member, truncating v; any other type lands in uint16. So a
// port of 53 marked FWP_UINT8 is still stored, which lets a test check that the engine refuses a
// port typed as a byte.
FilterCondition number(const Guid& field, DataType type, std::uint16_t v) {
  FilterCondition c;
  c.field_key = field;
  c.condition_value.type = type;
  if (type == FWP_UINT8) c.condition_value.uint8 = static_cast<std::uint8_t>(v);
  else c.condition_value.uint16 = v;
  return c;
}

// The weight is always a one-byte value. filter_condition points into the buffer of conditions, so
// that vector must live as long as the Filter is read.
Filter filter(const Guid& sublayer, const Guid& layer, std::uint8_t weight, ActionType action,
              const std::vector<FilterCondition>& conditions) {
  Filter f;
  f.display_data = {u"f", nullptr};
  f.provider_key = &PROVIDER;
  f.layer_key = layer;
  f.sublayer_key = sublayer;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = weight;
  f.num_filter_conditions = static_cast<std::uint32_t>(conditions.size());
  f.filter_condition = conditions.data();
  f.action.type = action;
  return f;
}

// A state holding PROVIDER and two sublayers, LOW with weight 1 and HIGH with weight 0xFFFF. The
// first filter added to it gets id 1. In the rules script the weights turn into hook priorities
// 65535 − weight: HIGH gets priority 0 and LOW gets 65534.
EngineState with_sublayers() {
  EngineState s{{"boot", 7}, 0, 1, {}, {}, {}};
  Provider p;
  p.provider_key = PROVIDER;
  p.display_data = {u"provider", nullptr};
  EXPECT_EQ(add_provider(s, p), ERROR_SUCCESS);
  // A failing addition here shows up as a test failure through EXPECT_EQ, but the state is still
  // returned.
  for (auto [key, weight] : {std::pair{LOW, std::uint16_t{1}}, std::pair{HIGH, std::uint16_t{0xFFFF}}}) {
    Sublayer sl;
    sl.sublayer_key = key;
    sl.display_data = {u"sublayer", nullptr};
    sl.provider_key = &PROVIDER;
    sl.weight = weight;
    EXPECT_EQ(add_sublayer(s, sl), ERROR_SUCCESS);
  }
  return s;
}

// Every case except the permit with an interface condition at the IPv6 layer must be refused and
// leave the state untouched. That is why exactly one filter remains once all cases have run.
TEST(EngineState, AdditionsCheckTheirArguments) {
  EngineState s = with_sublayers();
  const V4AddrAndMask any{0, 0};
  // The value is 2^24. The condition stores only a pointer to it, which is why it is a named
  // local.
  const std::uint64_t luid = 1 << 24;
  FilterCondition on_interface;
  on_interface.field_key = FWPM_CONDITION_IP_LOCAL_INTERFACE;
  on_interface.condition_value.type = FWP_UINT64;
  on_interface.condition_value.uint64 = &luid;
  const Guid unknown{0x1234, 0, 0, {}};
  struct Case {
    const char* what;
    Filter filter;
    Result expected;
  };
  std::vector<Case> cases = {
      {"unknown sublayer", filter(unknown, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {}),
       FWP_E_SUBLAYER_NOT_FOUND},
      {"unknown layer", filter(HIGH, unknown, 1, FWP_ACTION_BLOCK, {}), FWP_E_LAYER_NOT_FOUND},
      {"IPv4 address at the IPv6 layer", filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V6, 1, FWP_ACTION_BLOCK, {}),
       ERROR_INVALID_PARAMETER},
      {"port as a byte", filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {}),
       ERROR_INVALID_PARAMETER},
      {"interface at the IPv6 layer", filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V6, 1, FWP_ACTION_PERMIT, {}),
       ERROR_SUCCESS},
  };
  // The conditions of cases 2 to 4 are attached after the vector is built. This way they point at
  // arrays that live until the loop has run.
  const FilterCondition v6_address[] = {address(any)};
  cases[2].filter.num_filter_conditions = 1;
  cases[2].filter.filter_condition = v6_address;
  const FilterCondition byte_port[] = {number(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT8, 53)};
  cases[3].filter.num_filter_conditions = 1;
  cases[3].filter.filter_condition = byte_port;
  cases[4].filter.num_filter_conditions = 1;
  cases[4].filter.filter_condition = &on_interface;
  Filter unknown_provider = filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {});
  unknown_provider.provider_key = &unknown;
  cases.push_back({"unknown provider", unknown_provider, FWP_E_PROVIDER_NOT_FOUND});
  Filter no_name = filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {});
  no_name.display_data.name = nullptr;
  cases.push_back({"no name", no_name, ERROR_INVALID_PARAMETER});
  // 0xD800 is a high surrogate with no low surrogate after it. The name is therefore not valid
  // UTF-16 and cannot become the stored text name.
  const char16_t lone_surrogate[] = {u'a', 0xD800, 0};
  Filter bad_name = no_name;
  bad_name.display_data.name = lone_surrogate;
  cases.push_back({"unpaired surrogate", bad_name, ERROR_INVALID_PARAMETER});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(add_filter(s, c.filter, nullptr), c.expected);
  }
  EXPECT_EQ(s.filters.size(), 1u);

  Provider again;
  again.provider_key = PROVIDER;
  again.display_data = {u"other", nullptr};
  // A second provider under the same key is refused. The first provider's name stays, as the next
  // check shows.
  EXPECT_EQ(add_provider(s, again), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(s.providers.front().name, "provider");
  Sublayer orphan;
  orphan.sublayer_key = unknown;
  orphan.display_data = {u"s", nullptr};
  orphan.provider_key = &unknown;
  // The sublayer's own key is unknown too, but the missing provider is the error that gets
  // reported.
  EXPECT_EQ(add_sublayer(s, orphan), FWP_E_PROVIDER_NOT_FOUND);
  EXPECT_EQ(delete_filter(s, 99), FWP_E_FILTER_NOT_FOUND);
}

TEST(EngineState, FilterIdsAreLimitedAndEveryStateAnAdditionLeavesReadsBack) {
  // A saved state may name any next id; the last one is never handed out.
  EngineState s = with_sublayers();
  // The id survives a save and load, so a loaded state may carry it. The first addition then takes
  // UINT64_MAX − 1, and the next one fails because UINT64_MAX is never given out.
  s.next_filter_id = UINT64_MAX - 1;
  s = *load_state(save_state(s));
  std::uint64_t id = 0;
  EXPECT_EQ(add_filter(s, filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {}), &id), ERROR_SUCCESS);
  EXPECT_EQ(id, UINT64_MAX - 1);
  EXPECT_EQ(add_filter(s, filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {}), &id),
            ERROR_NOT_ENOUGH_QUOTA);
  // The refused addition neither adds a filter nor uses up an id.
  EXPECT_EQ(s.filters.size(), 1u);
  const auto back = load_state(save_state(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->filters.back().id, UINT64_MAX - 1);
}

TEST(EngineState, RulesAreLimited) {
  EngineState s = with_sublayers();
  // One filter of MAX_RULES alternatives fills the engine.
  std::vector<V4AddrAndMask> rows(MAX_RULES);
  std::vector<FilterCondition> conditions;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = {static_cast<std::uint32_t>(0x0A000000 + i), 0xFFFFFFFF};
    conditions.push_back(address(rows[i]));
  }
  EXPECT_EQ(add_filter(s, filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_PERMIT, conditions), nullptr),
            ERROR_SUCCESS);
  // Even a filter with no conditions needs one rule, which goes past MAX_RULES.
  EXPECT_EQ(add_filter(s, filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {}), nullptr),
            ERROR_NOT_ENOUGH_QUOTA);
}

// Conditions on the same field are alternatives, and different fields must all hold. So protocol ×
// two addresses × port gives 1 × 2 × 1 = 2 rules. Chains appear in sublayer weight order and
// filters within a chain by weight, so filter 3 (weight 15) comes before filter 2 (weight 1). The
// input chain repeats each rule with saddr and sport in place of daddr and dport.
TEST(EngineState, FiltersBecomeAnOutputAndAnInputChainPerSublayerInWeightOrder) {
  EngineState s = with_sublayers();
  s.generation = 4;
  const V4AddrAndMask lan{0xC0A80101, 0xFFFF0000}, relay{0xCB007107, 0xFFFFFFFF};
  std::uint64_t id = 0;
  // Success is result 0. The first id of a fresh with_sublayers state is 1.
  ASSERT_EQ(add_filter(s, filter(LOW, FWPM_LAYER_ALE_AUTH_CONNECT_V6, 1, FWP_ACTION_BLOCK, {}), &id), 0u);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(add_filter(s, filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 1, FWP_ACTION_BLOCK, {}), nullptr), 0u);
  // Two fields, the second with two alternatives: two rules.
  ASSERT_EQ(add_filter(s,
                       filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 15, FWP_ACTION_PERMIT,
                              {number(FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, 17), address(lan), address(relay),
                               number(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, 53)}),
                       nullptr),
            0u);
  EXPECT_EQ(rule_count(s.filters.back()), 2u);
  const std::string high = "add rule inet kelvo_wfp sl_aaaaaaaa000000000000000000000000";
  const std::string low = "add rule inet kelvo_wfp sl_bbbbbbbb000000000000000000000000";
  // Every chain's first two rules.
  const auto control = [](const std::string& chain) {
    // The ICMP and ICMPv6 control messages listed here are accepted at the top of every chain,
    // before any filter rule.
    return chain + " icmp type { destination-unreachable, source-quench, redirect, time-exceeded, parameter-problem } "
                   "accept\n" +
           chain + " icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, "
                   "mld-listener-query, mld-listener-report, mld-listener-done, nd-router-solicit, nd-router-advert, "
                   "nd-neighbor-solicit, nd-neighbor-advert, nd-redirect, mld2-listener-report } accept\n";
  };
  EXPECT_EQ(rules_script(s),
            "add table inet kelvo_wfp\n"
            "delete table inet kelvo_wfp\n"
            "add table inet kelvo_wfp { comment \"kelvo-wfp generation 4\" ; }\n"
            "add chain inet kelvo_wfp sl_aaaaaaaa000000000000000000000000 { type filter hook output priority 0 ; "
            "policy accept ; }\n" +
                control(high) +
                high + " meta nfproto ipv4 meta l4proto 17 ip daddr & 255.255.0.0 == 192.168.0.0 meta l4proto { 6, "
                       "17, 33, 132, 136 } th dport 53 accept comment \"filter 3\"\n" +
                high + " meta nfproto ipv4 meta l4proto 17 ip daddr & 255.255.255.255 == 203.0.113.7 meta l4proto { "
                       "6, 17, 33, 132, 136 } th dport 53 accept comment \"filter 3\"\n" +
                high + " meta nfproto ipv4 drop comment \"filter 2\"\n"
                       "add chain inet kelvo_wfp sl_aaaaaaaa000000000000000000000000_in { type filter hook input "
                       "priority 0 ; policy accept ; }\n" +
                control(high + "_in") +
                high + "_in meta nfproto ipv4 meta l4proto 17 ip saddr & 255.255.0.0 == 192.168.0.0 meta l4proto { "
                       "6, 17, 33, 132, 136 } th sport 53 accept comment \"filter 3\"\n" +
                high + "_in meta nfproto ipv4 meta l4proto 17 ip saddr & 255.255.255.255 == 203.0.113.7 meta "
                       "l4proto { 6, 17, 33, 132, 136 } th sport 53 accept comment \"filter 3\"\n" +
                high + "_in meta nfproto ipv4 drop comment \"filter 2\"\n"
                       "add chain inet kelvo_wfp sl_bbbbbbbb000000000000000000000000 { type filter hook output "
                       "priority 65534 ; policy accept ; }\n" +
                control(low) +
                low + " meta nfproto ipv6 drop comment \"filter 1\"\n"
                      "add chain inet kelvo_wfp sl_bbbbbbbb000000000000000000000000_in { type filter hook input "
                      "priority 65534 ; policy accept ; }\n" +
                control(low + "_in") +
                low + "_in meta nfproto ipv6 drop comment \"filter 1\"\n");

  // Without filters the table goes.
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(delete_filter(s, i), 0u);
  // With no filters left, the script only clears the table and creates nothing.
  EXPECT_EQ(rules_script(s), "add table inet kelvo_wfp\ndelete table inet kelvo_wfp\n");
}

TEST(EngineState, SavedStateReadsBackAndDamageIsNoState) {
  EngineState s = with_sublayers();
  const V4AddrAndMask lan{0xC0A80000, 0xFFFF0000};
  ASSERT_EQ(add_filter(s, filter(HIGH, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 15, FWP_ACTION_PERMIT, {address(lan)}),
                       nullptr),
            0u);
  const std::string saved = save_state(s);
  const auto back = load_state(saved);
  ASSERT_TRUE(back);
  // Saving the loaded state reproduces the saved text byte for byte, so loading loses nothing that
  // saving writes.
  EXPECT_EQ(save_state(*back), saved);
  EXPECT_EQ(back->filters.front().key, s.filters.front().key);

  // The EXPECT names a pattern that is not in the saved text. Without it, replace at npos would
  // throw std::out_of_range with no hint of which pattern was missing.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = saved;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each text must be refused as a whole rather than partly loaded: empty, cut in half, pointing
  // at an unknown sublayer, typed wrongly, with a next id that is not above an id in use, or with
  // a key that is not hex.
  const std::string damaged[] = {
      "",
      saved.substr(0, saved.size() / 2),
      replaced("\"sublayer\":\"aaaaaaaa", "\"sublayer\":\"cccccccc"),  // a sublayer it does not hold
      replaced("\"type\":\"v4_addr_mask\"", "\"type\":\"uint16\""),  // an address as a port
      replaced("\"next_filter_id\":2", "\"next_filter_id\":1"),       // an id not below the next
      replaced("\"key\":\"11111111", "\"key\":\"1111111x"),
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(load_state(text));
  }
}

// A table marked with the pending generation makes the pending state win, and one marked with the
// saved generation keeps the saved state. With no table, the state that has no filters is the one
// in force; if neither has filters, the saved one is. Any table that matches neither state is a
// Mismatch.
TEST(EngineStore, WhichStateIsInForce) {
  EngineState empty;
  EngineState no_filters = with_sublayers();
  no_filters.generation = 3;
  EngineState filters_3 = no_filters;
  filters_3.filters.push_back({});
  EngineState filters_4 = filters_3;
  filters_4.generation = 4;
  EngineState no_filters_4 = no_filters;
  no_filters_4.generation = 4;
  // A TableMark records whether the table is listed and, if so, which generation its comment
  // carries. unmarked is a table without a readable mark.
  const TableMark absent{}, at_3{true, 3}, at_4{true, 4}, unmarked{true, std::nullopt};
  struct Case {
    const char* what;
    const EngineState* saved;
    const EngineState* pending;
    TableMark table;
    Resolution expected;
  };
  const Case cases[] = {
      {"fresh namespace", nullptr, nullptr, absent, Resolution::Saved},
      {"filters in force", &filters_3, nullptr, at_3, Resolution::Saved},
      {"crash before the table", &filters_3, &filters_4, at_3, Resolution::Saved},
      {"crash after the table", &filters_3, &filters_4, at_4, Resolution::Pending},
      {"crash after removing the table", &filters_3, &no_filters_4, absent, Resolution::Pending},
      {"crash before adding the table", &no_filters, &filters_4, absent, Resolution::Saved},
      {"crash when only the rename decides", &no_filters, &no_filters_4, absent, Resolution::Saved},
      {"first commit reached the table", nullptr, &filters_4, at_4, Resolution::Pending},
      {"table removed from outside", &filters_3, nullptr, absent, Resolution::SavedNoFilters},
      {"rules in force without a state", nullptr, nullptr, at_3, Resolution::Mismatch},
      {"table of another generation", &filters_3, nullptr, at_4, Resolution::Mismatch},
      {"table without our mark", &no_filters, nullptr, unmarked, Resolution::Mismatch},
      {"empty engine, table present", &empty, nullptr, at_3, Resolution::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve(c.saved, c.pending, c.table), c.expected);
  }
}

TEST(NftListing, TheMarkIsReadOnlyAsTheEngineWritesIt) {
  struct Case {
    // Only these lines may carry the table's own mark. The chain's comment below always says
    // generation 7 and must never be taken for it.
    std::string own_lines;  // between the line naming the table and its first chain
    std::optional<std::uint64_t> generation;
  };
  // A mark is accepted only as plain decimal with no sign, no leading zero except 0 itself, no
  // trailing space, and within uint64. 18446744073709551615 is accepted and one more is refused. A
  // flags line before the comment is allowed.
  const Case cases[] = {
      {"\tcomment \"kelvo-wfp generation 5\"\n", 5},
      {"\tflags dormant\n\tcomment \"kelvo-wfp generation 0\"\n", 0},
      {"\tcomment \"kelvo-wfp generation 18446744073709551615\"\n", UINT64_MAX},
      {"\tcomment \"kelvo-wfp generation 18446744073709551616\"\n", std::nullopt},
      {"\tcomment \"kelvo-wfp generation 05\"\n", std::nullopt},
      {"\tcomment \"kelvo-wfp generation 006416848893263158135\"\n", std::nullopt},
      {"\tcomment \"kelvo-wfp generation +5\"\n", std::nullopt},
      {"\tcomment \"kelvo-wfp generation 5 \"\n", std::nullopt},
      {"\tcomment \"kelvo-wfp generation \"\n", std::nullopt},
      {"\tcomment \"another generation 5\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_lines);
    const std::string listing = "table inet kelvo_wfp {\n" + c.own_lines +
                                "\tchain sl_1 {\n\t\tcomment \"kelvo-wfp generation 7\"\n\t}\n}\n";
    EXPECT_EQ(listed_generation(listing), c.generation);
  }
  // A table counts only when a line names exactly kelvo_wfp. A longer name, or the name followed
  // by a space, does not count.
  EXPECT_TRUE(lists_engine_table("table inet other\ntable inet kelvo_wfp\n"));
  EXPECT_FALSE(lists_engine_table("table inet kelvo_wfp_expected\ntable inet kelvo_wfp \n"));
}

// The code in the message is printed as a signed 32-bit value, which is why FWP_E_ALREADY_EXISTS
// shows as negative. A code with no system text falls back to "Unknown error".
TEST(EngineErrors, SystemMessagesWithTheSignedCode) {
  EXPECT_EQ(os_error(ERROR_ACCESS_DENIED).message(), "Access is denied. (os error 5)");
  EXPECT_EQ(os_error(FWP_E_ALREADY_EXISTS).message(),
            "An object with that GUID or LUID already exists. (os error -2144206839)");
  EXPECT_EQ(os_error(4242).message(), "Unknown error (os error 4242)");
}

}  // namespace
}  // namespace kelvo::wfp
