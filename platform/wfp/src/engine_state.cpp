/*
 * Keeps an in-memory model of the engine's providers, sublayers and filters, applies additions
 * with the same checks and result codes as the engine API, and serializes the model to and from
 * JSON. add_provider, add_sublayer and add_filter validate caller input and references before
 * appending, so a failed call leaves the state unchanged. delete_filter removes a filter by id.
 * rule_count multiplies the sizes of a filter's condition groups, and MAX_RULES caps the total
 * over all filters. save_state writes every GUID as text, and load_state parses it back and
 * rechecks every rule the add functions keep, rejecting the whole file if one is broken.
 */
#include "kelvo/wfp/engine_state.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "kelvo/common/json_read.hpp"
#include "kelvo/common/json_write.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::wfp {

namespace {

// The saved form: keys as GUID texts, names as UTF-8.
struct ProviderFile {
  std::string key, name, description;
  std::vector<std::uint8_t> data;
  std::optional<std::string> service_name;
};
struct SublayerFile {
  std::string key, name, description;
  std::optional<std::string> provider;
  std::vector<std::uint8_t> data;
  std::uint16_t weight = 0;
};
// value is wide enough for any of the condition kinds; mask is meaningful only for an address with
// mask.
struct ConditionFile {
  std::string field;
  DataType type = FWP_EMPTY;
  std::uint64_t value = 0;
  std::uint32_t mask = 0;
};
// id is the filter's number, kept unchanged through a save and load so callers can still delete by
// it.
struct FilterFile {
  std::uint64_t id = 0;
  std::string key, name, description;
  std::optional<std::string> provider;
  std::vector<std::uint8_t> data;
  std::string layer, sublayer;
  std::uint8_t weight = 0;
  std::vector<ConditionFile> conditions;
  ActionType action = FWP_ACTION_BLOCK;
  std::uint64_t raw_context = 0;
};
// generation and next_filter_id are copied through saving and loading unchanged.
struct StateFile {
  Identity identity;
  std::uint64_t generation = 0;
  std::uint64_t next_filter_id = 1;
  std::vector<ProviderFile> providers;
  std::vector<SublayerFile> sublayers;
  std::vector<FilterFile> filters;
};

}  // namespace

}  // namespace kelvo::wfp

namespace kelvo::json {

using namespace kelvo::wfp;

// Maps each of the four condition types to the name used in the saved JSON.
template <>
struct Enumeration<DataType> {
  static constexpr std::array variants = {Variant<DataType>{"uint8", FWP_UINT8}, Variant<DataType>{"uint16", FWP_UINT16},
                                          Variant<DataType>{"uint64", FWP_UINT64},
                                          Variant<DataType>{"v4_addr_mask", FWP_V4_ADDR_MASK}};
};
// Only block and permit have names, matching the two actions add_filter accepts.
template <>
struct Enumeration<ActionType> {
  static constexpr std::array variants = {Variant<ActionType>{"block", FWP_ACTION_BLOCK},
                                          Variant<ActionType>{"permit", FWP_ACTION_PERMIT}};
};
template <>
struct Record<Identity> {
  static constexpr std::string_view description = "struct Identity";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{required("boot_id", &Identity::boot_id), required("netns_cookie", &Identity::netns_cookie)};
};
// service_name may be absent, like the optional member it fills; every other field is required.
template <>
struct Record<ProviderFile> {
  static constexpr std::string_view description = "struct Provider";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("key", &ProviderFile::key), required("name", &ProviderFile::name),
      required("description", &ProviderFile::description), required("data", &ProviderFile::data),
      optional("service_name", &ProviderFile::service_name)};
};
template <>
struct Record<SublayerFile> {
  static constexpr std::string_view description = "struct Sublayer";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("key", &SublayerFile::key), required("name", &SublayerFile::name),
      required("description", &SublayerFile::description), optional("provider", &SublayerFile::provider),
      required("data", &SublayerFile::data), required("weight", &SublayerFile::weight)};
};
template <>
struct Record<ConditionFile> {
  static constexpr std::string_view description = "struct Condition";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{required("field", &ConditionFile::field), required("type", &ConditionFile::type),
                 required("value", &ConditionFile::value), required("mask", &ConditionFile::mask)};
};
template <>
struct Record<FilterFile> {
  static constexpr std::string_view description = "struct Filter";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("id", &FilterFile::id), required("key", &FilterFile::key), required("name", &FilterFile::name),
      required("description", &FilterFile::description), optional("provider", &FilterFile::provider),
      required("data", &FilterFile::data), required("layer", &FilterFile::layer),
      required("sublayer", &FilterFile::sublayer), required("weight", &FilterFile::weight),
      required("conditions", &FilterFile::conditions), required("action", &FilterFile::action),
      required("raw_context", &FilterFile::raw_context)};
};
template <>
struct Record<StateFile> {
  static constexpr std::string_view description = "struct State";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("identity", &StateFile::identity), required("generation", &StateFile::generation),
      required("next_filter_id", &StateFile::next_filter_id), required("providers", &StateFile::providers),
      required("sublayers", &StateFile::sublayers), required("filters", &StateFile::filters)};
};

}  // namespace kelvo::json

namespace kelvo::wfp {

namespace {

// A zero filter_type is the only one add_filter accepts, and a zero filter key makes it generate a
// random key.
constexpr Guid ZERO_GUID{};

// A text handed in by a caller: required, or empty when `optional_text` and null.
std::optional<std::string> caller_text(const char16_t* text, bool optional_text) {
  // A null required text gives nullopt, which callers reject; a null optional text becomes an
  // empty string.
  if (!text) return optional_text ? std::optional<std::string>("") : std::nullopt;
  return utf8_from_utf16(std::u16string_view(text));
}

// Copies size bytes starting at data; callers check blob_ok first.
std::vector<std::uint8_t> blob(const ByteBlob& b) { return {b.data, b.data + b.size}; }

// A blob of size zero may have null data; any other size needs a pointer.
bool blob_ok(const ByteBlob& b) { return b.size == 0 || b.data != nullptr; }

// Linear search on the key member, shared by the provider, sublayer and filter records.
template <class Records>
auto find_key(Records& records, const Guid& key) {
  return std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.key == key; });
}

// Bytes in the order of the GUID's text form.
Guid guid_from_text_order(const std::array<std::uint8_t, 16>& b) {
  Guid g;
  g.data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  std::copy(b.begin() + 8, b.end(), g.data4.begin());
  return g;
}

// Fills 16 bytes from getrandom; short reads add what they got and failed calls are retried until
// every byte is set.
Guid random_guid() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t got = 0; got < b.size();) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  return guid_from_text_order(b);
}

// A condition as the engine keeps it, or the code of what is wrong with it.
Result read_condition(const FilterCondition& c, const Guid& layer, ConditionRecord& out) {
  if (c.match_type != FWP_MATCH_EQUAL) return ERROR_NOT_SUPPORTED;
  const ConditionValue& v = c.condition_value;
  out = ConditionRecord{c.field_key, v.type, 0, 0};
  if (c.field_key == FWPM_CONDITION_IP_LOCAL_INTERFACE && v.type == FWP_UINT64 && v.uint64) {
    out.value = *v.uint64;
  } else if (c.field_key == FWPM_CONDITION_IP_REMOTE_ADDRESS && v.type == FWP_V4_ADDR_MASK && v.v4_addr_mask &&
             layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4) {
    out.value = v.v4_addr_mask->addr;
    out.mask = v.v4_addr_mask->mask;
  } else if (c.field_key == FWPM_CONDITION_IP_PROTOCOL && v.type == FWP_UINT8) {
    out.value = v.uint8;
  } else if (c.field_key == FWPM_CONDITION_IP_REMOTE_PORT && v.type == FWP_UINT16) {
    out.value = v.uint16;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// The check load_state applies to saved conditions. Besides the type, the value must fit that
// type, so a port of 70000 fails, and the mask must be zero except for an address.
bool condition_valid(const ConditionRecord& c, const Guid& layer) {
  if (c.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) return c.type == FWP_UINT64 && c.mask == 0;
  if (c.field == FWPM_CONDITION_IP_REMOTE_ADDRESS)
    return c.type == FWP_V4_ADDR_MASK && c.value <= 0xFFFFFFFF && layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) return c.type == FWP_UINT8 && c.value <= 0xFF && c.mask == 0;
  if (c.field == FWPM_CONDITION_IP_REMOTE_PORT) return c.type == FWP_UINT16 && c.value <= 0xFFFF && c.mask == 0;
  return false;
}

// Only the IPv4 and IPv6 connect layers can hold filters.
bool is_layer(const Guid& layer) {
  return layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4 || layer == FWPM_LAYER_ALE_AUTH_CONNECT_V6;
}

std::size_t total_rules(const EngineState& state) {
  std::size_t n = 0;
  for (const auto& f : state.filters) n += rule_count(f);
  return n;
}

}  // namespace

// The order of the checks decides the code returned: bad text or blob first, then flags, then a
// duplicate key. Nothing is appended unless all pass.
Result add_provider(EngineState& state, const Provider& provider) {
  auto name = caller_text(provider.display_data.name, false);
  auto description = caller_text(provider.display_data.description, true);
  if (!name || !description || !blob_ok(provider.provider_data)) return ERROR_INVALID_PARAMETER;
  if (provider.flags != 0) return ERROR_NOT_SUPPORTED;
  std::optional<std::string> service;
  // A service name is optional, but one that is given must convert.
  if (provider.service_name) {
    service = caller_text(provider.service_name, false);
    if (!service) return ERROR_INVALID_PARAMETER;
  }
  if (find_key(state.providers, provider.provider_key) != state.providers.end()) return FWP_E_ALREADY_EXISTS;
  state.providers.push_back(
      {provider.provider_key, std::move(*name), std::move(*description), blob(provider.provider_data), service});
  return ERROR_SUCCESS;
}

// A referenced provider must already exist, so providers have to be added before the sublayers
// that name them.
Result add_sublayer(EngineState& state, const Sublayer& sublayer) {
  auto name = caller_text(sublayer.display_data.name, false);
  auto description = caller_text(sublayer.display_data.description, true);
  if (!name || !description || !blob_ok(sublayer.provider_data)) return ERROR_INVALID_PARAMETER;
  if (sublayer.flags != 0) return ERROR_NOT_SUPPORTED;
  std::optional<Guid> provider;
  if (sublayer.provider_key) {
    if (find_key(state.providers, *sublayer.provider_key) == state.providers.end()) return FWP_E_PROVIDER_NOT_FOUND;
    provider = *sublayer.provider_key;
  }
  if (find_key(state.sublayers, sublayer.sublayer_key) != state.sublayers.end()) return FWP_E_ALREADY_EXISTS;
  state.sublayers.push_back({sublayer.sublayer_key, std::move(*name), std::move(*description), provider,
                             blob(sublayer.provider_data), sublayer.weight});
  return ERROR_SUCCESS;
}

// Checks the caller's fields, then the provider, layer and sublayer references, then converts each
// condition in order, returning the first failure. The key, quota and id are settled only after
// that.
Result add_filter(EngineState& state, const Filter& filter, std::uint64_t* id) {
  auto name = caller_text(filter.display_data.name, false);
  auto description = caller_text(filter.display_data.description, true);
  if (!name || !description || !blob_ok(filter.provider_data)) return ERROR_INVALID_PARAMETER;
  if (filter.flags != 0 || filter.action.filter_type != ZERO_GUID) return ERROR_NOT_SUPPORTED;
  if (filter.weight.type != FWP_UINT8) return ERROR_INVALID_PARAMETER;
  if (filter.action.type != FWP_ACTION_BLOCK && filter.action.type != FWP_ACTION_PERMIT) return ERROR_INVALID_PARAMETER;
  if (filter.num_filter_conditions > 0 && !filter.filter_condition) return ERROR_INVALID_PARAMETER;
  std::optional<Guid> provider;
  if (filter.provider_key) {
    if (find_key(state.providers, *filter.provider_key) == state.providers.end()) return FWP_E_PROVIDER_NOT_FOUND;
    provider = *filter.provider_key;
  }
  if (!is_layer(filter.layer_key)) return FWP_E_LAYER_NOT_FOUND;
  if (find_key(state.sublayers, filter.sublayer_key) == state.sublayers.end()) return FWP_E_SUBLAYER_NOT_FOUND;

  // The id stays 0 here and is assigned only once every check has passed.
  FilterRecord record{0, filter.filter_key, std::move(*name), std::move(*description), provider,
                      blob(filter.provider_data), filter.layer_key, filter.sublayer_key, filter.weight.uint8,
                      {}, filter.action.type, filter.raw_context};
  for (std::uint32_t i = 0; i < filter.num_filter_conditions; ++i) {
    ConditionRecord c;
    if (Result r = read_condition(filter.filter_condition[i], filter.layer_key, c)) return r;
    record.conditions.push_back(c);
  }
  // A zero key is replaced by a random one; a key the caller gave must not already be in use.
  if (record.key == ZERO_GUID) {
    record.key = random_guid();
  } else if (find_key(state.filters, record.key) != state.filters.end()) {
    return FWP_E_ALREADY_EXISTS;
  }
  // The total is counted with the new filter included, for example 1000 existing rules plus a
  // filter of 6 against the cap.
  if (total_rules(state) + rule_count(record) > MAX_RULES) return ERROR_NOT_ENOUGH_QUOTA;
  // Ids stay below the next one, which a saved state may set as high as it can go.
  if (state.next_filter_id == UINT64_MAX) return ERROR_NOT_ENOUGH_QUOTA;
  // Starting from 1, the first filter gets 1 and the next id becomes 2; ids only grow, so a
  // deleted id is not given out again.
  record.id = state.next_filter_id++;
  if (id) *id = record.id;
  state.filters.push_back(std::move(record));
  return ERROR_SUCCESS;
}

// Removes the filter with this id and keeps the others in their order.
Result delete_filter(EngineState& state, std::uint64_t id) {
  auto at = std::find_if(state.filters.begin(), state.filters.end(), [&](const auto& f) { return f.id == id; });
  if (at == state.filters.end()) return FWP_E_FILTER_NOT_FOUND;
  state.filters.erase(at);
  return ERROR_SUCCESS;
}

std::vector<std::vector<const ConditionRecord*>> condition_groups(const FilterRecord& filter) {
  std::vector<std::vector<const ConditionRecord*>> groups;
  for (const auto& c : filter.conditions) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.front()->field == c.field; });
    if (group == groups.end()) {
      groups.push_back({&c});
    } else {
      group->push_back(&c);
    }
  }
  return groups;
}

// The product of the group sizes, so 2 protocols and 3 ports count as 6 rules, and a filter with
// no conditions counts as 1. Capping at MAX_RULES + 1 at each step keeps the product from
// overflowing.
std::size_t rule_count(const FilterRecord& filter) {
  // Saturates past the limit: such a filter is refused anyway.
  std::size_t n = 1;
  for (const auto& group : condition_groups(filter)) n = std::min(n * group.size(), MAX_RULES + 1);
  return n;
}

// Lowercase hex in the 8-4-4-4-12 form, with data4 split after its second byte.
std::string guid_text(const Guid& g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

// Needs exactly 36 characters with hyphens at 8, 13, 18 and 23 and lowercase hex elsewhere;
// uppercase is rejected. n counts hex digits, two to a byte, with the high nibble first.
std::optional<Guid> parse_guid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const char c = text[i];
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    b[n / 2] = static_cast<std::uint8_t>((b[n / 2] << 4) | d);
    ++n;
  }
  return guid_from_text_order(b);
}

// Records are written in their in-memory order, which load_state relies on for ascending ids and
// for providers coming before what references them.
std::string save_state(const EngineState& state) {
  StateFile file{state.identity, state.generation, state.next_filter_id, {}, {}, {}};
  auto key_text = [](const std::optional<Guid>& g) { return g ? std::optional(guid_text(*g)) : std::nullopt; };
  for (const auto& p : state.providers) {
    file.providers.push_back({guid_text(p.key), p.name, p.description, p.data, p.service_name});
  }
  for (const auto& s : state.sublayers) {
    file.sublayers.push_back({guid_text(s.key), s.name, s.description, key_text(s.provider), s.data, s.weight});
  }
  for (const auto& f : state.filters) {
    FilterFile out{f.id, guid_text(f.key), f.name, f.description, key_text(f.provider), f.data, guid_text(f.layer),
                   guid_text(f.sublayer), f.weight, {}, f.action, f.raw_context};
    for (const auto& c : f.conditions) out.conditions.push_back({guid_text(c.field), c.type, c.value, c.mask});
    file.filters.push_back(std::move(out));
  }
  return json::to_json(file);
}

// Any read error gives nullopt.
std::optional<EngineState> load_state(std::string_view text) {
  StateFile file;
  try {
    file = json::read<StateFile>(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  EngineState state{file.identity, file.generation, file.next_filter_id, {}, {}, {}};
  // Every key parses, names no object twice, and every reference points to an object held.
  bool ok = true;
  // A key that fails to parse clears ok and stands in as a zero GUID, so loading goes on and every
  // check is decided together at the end.
  auto key = [&](const std::string& t) {
    auto g = parse_guid(t);
    ok = ok && g;
    return g.value_or(Guid{});
  };
  auto optional_key = [&](const std::optional<std::string>& t) { return t ? std::optional(key(*t)) : std::nullopt; };
  for (const auto& p : file.providers) {
    const Guid k = key(p.key);
    // A duplicate is checked only against the providers loaded before it.
    ok = ok && find_key(state.providers, k) == state.providers.end();
    state.providers.push_back({k, p.name, p.description, p.data, p.service_name});
  }
  auto has_provider = [&](const std::optional<Guid>& p) {
    return !p || find_key(state.providers, *p) != state.providers.end();
  };
  for (const auto& s : file.sublayers) {
    SublayerRecord r{key(s.key), s.name, s.description, optional_key(s.provider), s.data, s.weight};
    ok = ok && has_provider(r.provider) && find_key(state.sublayers, r.key) == state.sublayers.end();
    state.sublayers.push_back(std::move(r));
  }
  // Ids must rise strictly and stay below next_filter_id. Ids 3 and 5 with a next id of 6 pass; 5
  // then 3 fails, as does 5 with a next id of 5.
  std::uint64_t last_id = 0;
  for (const auto& f : file.filters) {
    FilterRecord r{f.id, key(f.key), f.name, f.description, optional_key(f.provider), f.data, key(f.layer),
                   key(f.sublayer), f.weight, {}, f.action, f.raw_context};
    for (const auto& c : f.conditions) {
      r.conditions.push_back({key(c.field), c.type, c.value, c.mask});
      ok = ok && condition_valid(r.conditions.back(), r.layer);
    }
    ok = ok && f.id > last_id && f.id < state.next_filter_id && has_provider(r.provider) && is_layer(r.layer) &&
         find_key(state.sublayers, r.sublayer) != state.sublayers.end() &&
         find_key(state.filters, r.key) == state.filters.end();
    last_id = f.id;
    state.filters.push_back(std::move(r));
  }
  // The rule total is checked only after every filter has been loaded.
  if (!ok || total_rules(state) > MAX_RULES) return std::nullopt;
  return state;
}

}  // namespace kelvo::wfp
