// What the filtering engine holds: providers, sublayers and filters, the
// checks every addition passes, and the form the state is saved in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/wfp/fwpm.hpp"

namespace kelvo::wfp {

// The most nftables rules the engine's filters may make together; a filter
// makes one rule per combination of its alternatives.
inline constexpr std::size_t MAX_RULES = 4096;

struct ProviderRecord {
  Guid key;
  std::string name;
  std::string description;
  std::vector<std::uint8_t> data;
  std::optional<std::string> service_name;
};

struct SublayerRecord {
  Guid key;
  std::string name;
  std::string description;
  std::optional<Guid> provider;
  std::vector<std::uint8_t> data;
  std::uint16_t weight = 0;
};

struct ConditionRecord {
  Guid field;
  DataType type = FWP_EMPTY;
  std::uint64_t value = 0;  // the number, the LUID, or the IPv4 address
  std::uint32_t mask = 0;   // FWP_V4_ADDR_MASK only
};

struct FilterRecord {
  std::uint64_t id = 0;
  Guid key;
  std::string name;
  std::string description;
  std::optional<Guid> provider;
  std::vector<std::uint8_t> data;
  Guid layer;
  Guid sublayer;
  std::uint8_t weight = 0;
  std::vector<ConditionRecord> conditions;
  ActionType action = FWP_ACTION_BLOCK;
  std::uint64_t raw_context = 0;
};

// What makes the state this namespace's, for as long as the namespace lives:
// the boot and the namespace's cookie, never reused within a boot.
struct Identity {
  std::string boot_id;
  std::uint64_t netns_cookie = 0;
  bool operator==(const Identity&) const = default;
};

struct EngineState {
  Identity identity;
  std::uint64_t generation = 0;  // counts the commits that changed the state
  std::uint64_t next_filter_id = 1;
  std::vector<ProviderRecord> providers;
  std::vector<SublayerRecord> sublayers;
  std::vector<FilterRecord> filters;  // in order of addition
};

// Each returns a result code of errors.hpp.
Result add_provider(EngineState& state, const Provider& provider);
Result add_sublayer(EngineState& state, const Sublayer& sublayer);
Result add_filter(EngineState& state, const Filter& filter, std::uint64_t* id);
Result delete_filter(EngineState& state, std::uint64_t id);

// The conditions of `filter` grouped by field, in the order each field first
// appears: every rule of the filter takes one condition of each group.
std::vector<std::vector<const ConditionRecord*>> condition_groups(const FilterRecord& filter);
std::size_t rule_count(const FilterRecord& filter);

// The canonical text form, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string guid_text(const Guid& guid);
std::optional<Guid> parse_guid(std::string_view text);

std::string save_state(const EngineState& state);
// None when the text is not a well-formed state.
std::optional<EngineState> load_state(std::string_view text);

}  // namespace kelvo::wfp
