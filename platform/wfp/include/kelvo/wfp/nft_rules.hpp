// How the filtering engine's filters are enforced: one nftables table of the
// engine's own, inet kelvo_wfp, in the namespace the engine serves, rewritten
// whole in one nftables transaction at every commit.
//
// - The table exists while the engine holds a filter; its comment carries the
//   generation of the state it was written from ("kelvo-wfp generation N").
// - The comment alone does not prove the rules: whoever may change the
//   ruleset may flush a chain and keep the comment. Each transaction begins by
//   comparing nftables' listing of the table with that of a dormant copy
//   rendered from the state (inet kelvo_wfp_expected, removed right after),
//   and rewrites the table from the state when they differ.
// - Each sublayer with filters is two base chains, policy accept, priority
//   65535 minus the sublayer's weight: one on the output hook for what the
//   host sends, one on the input hook (its name ending in "_in") for what it
//   receives. An accept ends only that chain and a drop ends the packet, so a
//   block in any sublayer wins over a permit in another.
// - Every packet is judged, not only a connection's first: a commit's filters
//   apply at once to the connections already open, in both directions, as to
//   new ones. The judgment needs no connection tracking, which cannot tell
//   who opened a connection it did not see start (it runs in a namespace only
//   while some rule needs it): a connection made to this host is judged like
//   one it made. Each chain first lets through ICMP errors and neighbour
//   discovery, which belong to no connection of their own.
// - Each filter is one rule per combination of its alternatives in each
//   chain, in descending weight (equal weights in the order of addition): the
//   layer as "meta nfproto ipv4|ipv6", then its conditions, then accept
//   (permit) or drop (block), commented with its id.
// - Conditions, on output and on input: remote address and mask as
//   "ip daddr|saddr & MASK == ADDR&MASK"; local interface as "meta oif|iif
//   INDEX" (the index the LUID carries); protocol as "meta l4proto N"; remote
//   port as "th dport|sport N" for the protocols that have ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/wfp/engine_state.hpp"

namespace kelvo::wfp {

// What the namespace's ruleset says of the engine's table: absent, or present
// with the generation its comment names (none when it carries no mark of ours).
struct TableMark {
  bool present = false;
  std::optional<std::uint64_t> generation;
  bool operator==(const TableMark&) const = default;
};

// The mark the table must carry for `state`.
TableMark expected_mark(const EngineState& state);

// The nftables commands that replace the table with the rules of `state`,
// or remove it when `state` holds no filter.
std::string rules_script(const EngineState& state);

// Runs rules_script in one nftables transaction, in the calling thread's
// namespace; ERROR_GEN_FAILURE when nftables refuses it.
Result apply_rules(const EngineState& state);

// Given the state in force (the table carrying its mark): leaves the table as
// it is when its rules are exactly those of `state`, else rewrites it from
// `state` in one nftables transaction. ERROR_GEN_FAILURE when nftables refuses.
Result enforce_rules(const EngineState& state);

// ERROR_GEN_FAILURE when the ruleset cannot be read.
Result read_table_mark(TableMark& mark);

// Readers of nftables' listings, as libnftables prints them.
// Whether a listing of the inet tables ("list tables inet") names the engine's table.
bool lists_engine_table(std::string_view tables);
// The generation the mark among a table's own lines names, in a listing of
// the table ("list table inet kelvo_wfp"); none when it carries no mark of ours.
std::optional<std::uint64_t> listed_generation(std::string_view table);
// The lines of a table's listing after the one naming it, without the blank
// lines nftables puts or leaves out with the table's flags.
std::vector<std::string> listed_lines(std::string_view listing);

}  // namespace kelvo::wfp
