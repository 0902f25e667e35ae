// The filtering engine's calls as its callers use them: an engine session
// with its one transaction, a caller's provider and sublayer, filters given
// by value, the enumeration and deletion of a provider's filters, the
// interface-alias condition, and the errors of failing calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/wfp/fwpm.hpp"

namespace kelvo::wfp {

inline constexpr std::uint32_t FILTER_PAGE_SIZE = 50;

// A caller's provider and sublayer.
struct Identities {
  Guid provider_key;
  std::u16string provider_name, provider_description;
  Guid sublayer_key;
  std::u16string sublayer_name, sublayer_description;
};

// The operating-system error for a failing call's code, under `context`.
Error call_error(std::string_view context, Result code);

// The engine opened and its transaction begun; the transaction is aborted
// (a failing abort ignored) and the engine closed when the object ends,
// unless committed first.
class EngineSession {
 public:
  EngineSession();
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  EngineHandle handle() const { return engine_; }
  void commit();
  // Adds the provider and then the sublayer; either may exist already.
  void add_identities(const Identities& ids) const;

 private:
  EngineHandle engine_ = nullptr;
  bool in_transaction_ = false;
};

// A condition by value: the field and what it equals (FWP_UINT8,
// FWP_UINT16, FWP_UINT64 or FWP_V4_ADDR_MASK).
struct Condition {
  Guid field;
  std::variant<std::uint8_t, std::uint16_t, std::uint64_t, V4AddrAndMask> value;
};

// One filter of a caller, with the common fields filled in.
struct FilterFields {
  std::u16string name, description;
  Guid layer;
  std::uint8_t weight = 0;
  std::vector<Condition> conditions;
  ActionType action = FWP_ACTION_BLOCK;
};
// Adds the filter under the caller's provider and sublayer; throws the
// call's error under `context`.
void add_filter(const EngineSession& session, const Identities& ids, const FilterFields& fields,
                std::string_view context);

// The ids of the filters whose provider is `provider_key`, in enumeration order.
std::vector<std::uint64_t> owned_filter_ids(const EngineSession& session, const Guid& provider_key);

// Deletes each filter; a failure is logged under `log_target` and the rest go on.
void delete_owned_filters(const EngineSession& session, std::span<const std::uint64_t> ids,
                          std::string_view log_target);

// owned_filter_ids, then delete_owned_filters: the number of filters found.
std::size_t remove_owned_filters(const EngineSession& session, const Guid& provider_key,
                                 std::string_view log_target);

// The condition that the local interface is the one the alias names (its
// LUID), or the lookup's operating-system error when it names none.
std::variant<Condition, Error> local_interface_condition(const std::string& alias);

}  // namespace kelvo::wfp
