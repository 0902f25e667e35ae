#include "kelvo/wfp/nft_rules.hpp"

#include <nftables/libnftables.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "kelvo/common/text.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::wfp {

namespace {

constexpr std::string_view TABLE = "inet kelvo_wfp";
// A dormant copy of the table as a state renders it: its chains hook nothing,
// and nftables lists it in the same form as the table in force.
constexpr std::string_view EXPECTED_TABLE = "inet kelvo_wfp_expected";
constexpr std::string_view MARK = "comment \"kelvo-wfp generation ";

// One libnftables context whose output and errors are kept, not printed.
class Nft {
 public:
  Nft() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (ctx_) {
      nft_ctx_buffer_output(ctx_);
      nft_ctx_buffer_error(ctx_);
    }
  }
  ~Nft() {
    if (ctx_) nft_ctx_free(ctx_);
  }
  Nft(const Nft&) = delete;
  Nft& operator=(const Nft&) = delete;

  // All commands of `script` go to the kernel as one transaction.
  bool run(const std::string& script, std::string* output = nullptr) {
    if (!ctx_ || nft_run_cmd_from_buffer(ctx_, script.c_str()) != 0) return false;
    if (output) *output = nft_ctx_get_output_buffer(ctx_);
    return true;
  }

 private:
  nft_ctx* ctx_;
};

std::string dotted(std::uint64_t v) {
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string chain_name(const Guid& sublayer) {
  std::string hex = guid_text(sublayer);
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return "sl_" + hex;
}

// The two hooks a sublayer's filters are enforced at: what the host sends,
// whose remote end and local interface are its destination and outgoing
// interface, and what it receives, whose are its source and incoming interface.
struct Hook {
  std::string_view name;
  std::string_view chain_suffix;
  std::string_view address, interface, port;
};
constexpr Hook OUTPUT{"output", "", "daddr", "oif", "dport"};
constexpr Hook INPUT{"input", "_in", "saddr", "iif", "sport"};

// Errors about a packet and neighbour discovery, which are no connection's
// traffic: a path MTU or unreachable report must reach a permitted flow
// from whichever router sends it.
constexpr std::string_view CONTROL_MESSAGES[] = {
    "icmp type { destination-unreachable, source-quench, redirect, time-exceeded, parameter-problem }",
    "icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, mld-listener-query, "
    "mld-listener-report, mld-listener-done, nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert, nd-redirect, mld2-listener-report }",
};

std::string match(const Hook& hook, const ConditionRecord& c) {
  if (c.field == FWPM_CONDITION_IP_REMOTE_ADDRESS) {
    return fmt::format("ip {} & {} == {}", hook.address, dotted(c.mask), dotted(c.value & c.mask));
  }
  if (c.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
    return fmt::format("meta {} {}", hook.interface, (c.value >> 24) & 0xFFFFFF);
  }
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) return fmt::format("meta l4proto {}", c.value);
  // TCP, UDP, UDP-Lite, SCTP and DCCP carry the port at the same place.
  return fmt::format("meta l4proto {{ 6, 17, 33, 132, 136 }} th {} {}", hook.port, c.value);
}

// One rule per combination of the filter's alternatives, the first group varying slowest.
void append_rules(std::string& out, std::string_view table, const std::string& chain, const Hook& hook,
                  const FilterRecord& f) {
  const auto groups = condition_groups(f);
  std::vector<std::size_t> pick(groups.size(), 0);
  const std::string head = fmt::format("add rule {} {} meta nfproto {}", table, chain,
                                       f.layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4 ? "ipv4" : "ipv6");
  const std::string tail =
      fmt::format(" {} comment \"filter {}\"\n", f.action == FWP_ACTION_PERMIT ? "accept" : "drop", f.id);
  while (true) {
    out += head;
    for (std::size_t g = 0; g < groups.size(); ++g) out += " " + match(hook, *groups[g][pick[g]]);
    out += tail;
    std::size_t g = groups.size();
    while (g > 0 && ++pick[g - 1] == groups[g - 1].size()) pick[--g] = 0;
    if (g == 0) return;
  }
}

// The commands that replace `table` with the rules of `state`; `flags` go
// into the table's declaration.
std::string table_script(const EngineState& state, std::string_view table, std::string_view flags) {
  // Adding before deleting makes the deletion valid whether or not the table exists.
  std::string out = fmt::format("add table {0}\ndelete table {0}\n", table);
  if (state.filters.empty()) return out;
  out += fmt::format("add table {} {{ {}{}{}\" ; }}\n", table, flags, MARK, state.generation);

  std::vector<const SublayerRecord*> sublayers;
  for (const auto& s : state.sublayers) sublayers.push_back(&s);
  std::stable_sort(sublayers.begin(), sublayers.end(),
                   [](const auto* a, const auto* b) { return a->weight > b->weight; });
  for (const SublayerRecord* s : sublayers) {
    std::vector<const FilterRecord*> filters;
    for (const auto& f : state.filters) {
      if (f.sublayer == s->key) filters.push_back(&f);
    }
    if (filters.empty()) continue;
    std::stable_sort(filters.begin(), filters.end(),
                     [](const auto* a, const auto* b) { return a->weight > b->weight; });
    for (const Hook& hook : {OUTPUT, INPUT}) {
      const std::string chain = chain_name(s->key) + std::string(hook.chain_suffix);
      out += fmt::format("add chain {} {} {{ type filter hook {} priority {} ; policy accept ; }}\n", table, chain,
                         hook.name, 0xFFFF - s->weight);
      for (std::string_view control : CONTROL_MESSAGES) {
        out += fmt::format("add rule {} {} {} accept\n", table, chain, control);
      }
      for (const FilterRecord* f : filters) append_rules(out, table, chain, hook, *f);
    }
  }
  return out;
}

}  // namespace

TableMark expected_mark(const EngineState& state) {
  if (state.filters.empty()) return {};
  return {true, state.generation};
}

std::string rules_script(const EngineState& state) { return table_script(state, TABLE, ""); }

Result apply_rules(const EngineState& state) {
  Nft nft;
  return nft.run(rules_script(state)) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

Result enforce_rules(const EngineState& state) {
  if (state.filters.empty()) return ERROR_SUCCESS;
  Nft nft;
  std::string in_force, expected;
  if (!nft.run(fmt::format("list table {}", TABLE), &in_force)) return ERROR_GEN_FAILURE;
  const bool listed = nft.run(table_script(state, EXPECTED_TABLE, "flags dormant ; ")) &&
                      nft.run(fmt::format("list table {}", EXPECTED_TABLE), &expected);
  const bool removed = nft.run(fmt::format("delete table {}", EXPECTED_TABLE));
  if (!listed || !removed) return ERROR_GEN_FAILURE;
  std::vector<std::string> expected_lines = listed_lines(expected);
  // The copy's flag is the one line the table in force must not have.
  if (expected_lines.empty() || expected_lines.front() != "\tflags dormant") return ERROR_GEN_FAILURE;
  expected_lines.erase(expected_lines.begin());
  if (listed_lines(in_force) == expected_lines) return ERROR_SUCCESS;
  return apply_rules(state);
}

Result read_table_mark(TableMark& mark) {
  Nft nft;
  std::string tables, table;
  if (!nft.run("list tables inet", &tables)) return ERROR_GEN_FAILURE;
  mark = {};
  if (!lists_engine_table(tables)) return ERROR_SUCCESS;
  if (!nft.run(fmt::format("list table {}", TABLE), &table)) return ERROR_GEN_FAILURE;
  mark = {true, listed_generation(table)};
  return ERROR_SUCCESS;
}

bool lists_engine_table(std::string_view tables) {
  std::istringstream lines{std::string(tables)};
  for (std::string line; std::getline(lines, line);) {
    if (line == fmt::format("table {}", TABLE)) return true;
  }
  return false;
}

std::optional<std::uint64_t> listed_generation(std::string_view table) {
  std::optional<std::uint64_t> generation;
  // The comment is among the table's own lines (after its flags, if any),
  // which end where its first chain or set begins.
  std::istringstream body{std::string(table)};
  std::string line;
  std::getline(body, line);
  while (std::getline(body, line) && !line.ends_with('{') && line != "}") {
    std::string_view text = trim_white_space(line);
    if (text.starts_with(MARK) && text.ends_with('"')) {
      text = text.substr(MARK.size(), text.size() - MARK.size() - 1);
      generation = parse_unsigned_decimal(text, UINT64_MAX).value;
      // Only the mark as the engine writes it: no sign, no leading zero.
      if (generation && fmt::format("{}", *generation) != text) generation.reset();
    }
  }
  return generation;
}

std::vector<std::string> listed_lines(std::string_view listing) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(listing)};
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!trim_white_space(line).empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace kelvo::wfp
