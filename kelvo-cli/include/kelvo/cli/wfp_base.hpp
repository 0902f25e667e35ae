// What the two firewall commands share on the filtering engine: their
// provider and sublayer identities, the engine session with its one
// transaction, the enumeration and deletion of a provider's filters, the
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

namespace kelvo::cli::wfp_base {

// The 16 bytes "qazeltux" and an 8-byte tag, read as a GUID: bytes 0-3, 4-5
// and 6-7 little-endian, then the last 8 as they are.
constexpr wfp::Guid key_from_tag(std::string_view tag) {
  constexpr std::string_view PREFIX = "qazeltux";
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(i < 8 ? PREFIX[i] : tag[i - 8]); };
  wfp::Guid g;
  g.data1 = std::uint32_t{b(0)} | std::uint32_t{b(1)} << 8 | std::uint32_t{b(2)} << 16 | std::uint32_t{b(3)} << 24;
  g.data2 = static_cast<std::uint16_t>(b(4) | b(5) << 8);
  g.data3 = static_cast<std::uint16_t>(b(6) | b(7) << 8);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = b(8 + i);
  return g;
}

inline constexpr wfp::Guid KILLSWITCH_PROVIDER_KEY = key_from_tag("KS-v1-00");
inline constexpr wfp::Guid KILLSWITCH_SUBLAYER_KEY = key_from_tag("SL-v1-00");
inline constexpr wfp::Guid DNS_LEAK_PROVIDER_KEY = key_from_tag("DN-v1-00");
inline constexpr wfp::Guid DNS_LEAK_SUBLAYER_KEY = key_from_tag("DL-v1-00");

inline constexpr std::uint32_t FILTER_PAGE_SIZE = 50;

// A command's provider and sublayer.
struct Identities {
  wfp::Guid provider_key;
  std::u16string provider_name, provider_description;
  wfp::Guid sublayer_key;
  std::u16string sublayer_name, sublayer_description;
};

// The operating-system error for a failing call's code, under `context`.
Error call_error(std::string_view context, wfp::Result code);

// The engine opened and its transaction begun; the transaction is aborted
// (a failing abort ignored) and the engine closed when the object ends,
// unless committed first.
class EngineSession {
 public:
  EngineSession();
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  wfp::EngineHandle handle() const { return engine_; }
  void commit();
  // Adds the provider and then the sublayer; either may exist already.
  void add_identities(const Identities& ids);

 private:
  wfp::EngineHandle engine_ = nullptr;
  bool in_transaction_ = false;
};

// One filter of a command, with the common fields filled in.
struct FilterFields {
  std::u16string name, description;
  wfp::Guid layer;
  std::uint8_t weight = 0;
  std::vector<wfp::FilterCondition> conditions;
  wfp::ActionType action = wfp::FWP_ACTION_BLOCK;
};
// Throws the call's error under `context`.
void add_filter(const EngineSession& session, const Identities& ids, const FilterFields& fields,
                std::string_view context);

// The ids of the filters whose provider is `provider_key`, in enumeration order.
std::vector<std::uint64_t> owned_filter_ids(const EngineSession& session, const wfp::Guid& provider_key);

// Deletes each filter; a failure is logged under `log_target` and the rest go on.
void delete_owned_filters(const EngineSession& session, std::span<const std::uint64_t> ids,
                          std::string_view log_target);

// owned_filter_ids, then delete_owned_filters: the number of filters found.
std::size_t remove_owned_filters(const EngineSession& session, const wfp::Guid& provider_key,
                                 std::string_view log_target);

// An interface's LUID; its condition points to the LUID, so the object must
// outlive the filter additions that use it.
struct LocalInterface {
  std::uint64_t luid = 0;
  wfp::FilterCondition condition() const;
};
// The lookup's operating-system error when the alias names no interface.
std::variant<LocalInterface, Error> local_interface_condition(const std::string& alias);

}  // namespace kelvo::cli::wfp_base
