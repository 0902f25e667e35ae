// What the kill switch's and the DNS-leak block's filter sets share on the
// filtering engine: their owners' keys, a filter with the error context of
// its addition, and the transactions that replace, count and remove an
// owner's filters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/wfp/engine_session.hpp"

namespace kelvo::firewall {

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

// One filter of a set, and the context its failing addition is reported under.
struct FilterSpec {
  wfp::FilterFields fields;
  std::string context;
};

// Inside the session's transaction: deletes the owner's filters of an
// earlier run (logging "removed stale filters from prior run" under
// `log_target` when there were any), then adds its provider and sublayer.
void replace_owned_filters(const wfp::EngineSession& session, const wfp::Identities& owner,
                           std::string_view log_target);

// Adds each filter in order; the first that fails ends with its error.
void add_filters(const wfp::EngineSession& session, const wfp::Identities& owner,
                 std::span<const FilterSpec> filters);

// The number of filters of the owner's provider, read in a transaction that
// is aborted.
std::size_t count_owned_filters(const wfp::Identities& owner);

// Deletes every filter of the owner's in one committed transaction; the
// number found, which counts any that could not be deleted (each logged
// under `log_target`).
std::size_t remove_owned_filters(const wfp::Identities& owner, std::string_view log_target);

}  // namespace kelvo::firewall
