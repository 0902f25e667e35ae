/*
 * Wraps the platform's filtering-engine API. An EngineSession opens the engine and begins a
 * transaction that only commit() makes lasting, and every other call here works through that
 * session's handle. Identities are added so that ones already present pass. Filters are built from
 * caller-owned fields. Filters of one provider are found by paging through an enumeration and are
 * then deleted one by one. A failed call becomes an Error carrying the call's name.
 */
#include "kelvo/cli/wfp_base.hpp"

#include <fmt/format.h>

#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::cli::wfp_base {

namespace {

constexpr std::uint16_t SUBLAYER_WEIGHT = 0xFFFF;

void check(wfp::Result code, std::string_view context) {
  if (code != wfp::ERROR_SUCCESS) throw call_error(context, code);
}

// Whatever ends the enumeration, the page read last is freed and the handle destroyed.
class Enumeration {
 public:
  // A null template enumerates every filter in the engine. A failure here throws before
  // construction ends, so the destructor never meets an unopened handle.
  Enumeration(wfp::EngineHandle engine) : engine_(engine) {
    check(wfp::FwpmFilterCreateEnumHandle0(engine, nullptr, &handle_), "FwpmFilterCreateEnumHandle0");
  }
  ~Enumeration() {
    free_page();
    wfp::FwpmFilterDestroyEnumHandle0(engine_, handle_);
  }
  Enumeration(const Enumeration&) = delete;
  Enumeration& operator=(const Enumeration&) = delete;

  // The next page; empty once the engine has no more.
  std::span<wfp::Filter*> next_page() {
    // Each call frees the previous page first, so a span returned earlier points at freed memory
    // once the next page is asked for.
    free_page();
    std::uint32_t count = 0;
    const wfp::Result r = wfp::FwpmFilterEnum0(engine_, handle_, FILTER_PAGE_SIZE, &page_, &count);
    if (r == wfp::ERROR_NO_MORE_ITEMS) return {};
    check(r, "FwpmFilterEnum0");
    return {page_, count};
  }

 private:
  void free_page() {
    if (page_) wfp::FwpmFreeMemory0(reinterpret_cast<void**>(&page_));
  }

  wfp::EngineHandle engine_;
  wfp::EnumHandle handle_ = nullptr;
  wfp::Filter** page_ = nullptr;
};

}  // namespace

Error call_error(std::string_view context, wfp::Result code) {
  return wfp::os_error(code).context(std::string(context));
}

EngineSession::EngineSession() {
  // Not dynamic: what the session adds outlives it.
  const wfp::Session session{};
  check(wfp::FwpmEngineOpen0(nullptr, wfp::RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine_), "FwpmEngineOpen0");
  const wfp::Result r = wfp::FwpmTransactionBegin0(engine_, 0);
  // A throwing constructor gets no destructor run, so the open engine has to be closed here by
  // hand.
  if (r != wfp::ERROR_SUCCESS) {
    wfp::FwpmEngineClose0(engine_);
    throw call_error("FwpmTransactionBegin0", r);
  }
  in_transaction_ = true;
}

EngineSession::~EngineSession() {
  // Unless commit() ran, everything added through this session is rolled back by the abort before
  // the engine closes.
  if (in_transaction_) wfp::FwpmTransactionAbort0(engine_);
  wfp::FwpmEngineClose0(engine_);
}

void EngineSession::commit() {
  check(wfp::FwpmTransactionCommit0(engine_), "FwpmTransactionCommit0");
  in_transaction_ = false;
}

void EngineSession::add_identities(const Identities& ids) {
  wfp::Provider provider;
  provider.provider_key = ids.provider_key;
  provider.display_data = {ids.provider_name.c_str(), ids.provider_description.c_str()};
  // An existing provider or sublayer is kept as it is.
  wfp::Result r = wfp::FwpmProviderAdd0(engine_, &provider, nullptr);
  // FWP_E_ALREADY_EXISTS passes while any other failure throws, so calling this again with the
  // same keys is no error and leaves the existing entries unchanged.
  if (r != wfp::FWP_E_ALREADY_EXISTS) check(r, "FwpmProviderAdd0");

  wfp::Sublayer sublayer;
  sublayer.sublayer_key = ids.sublayer_key;
  sublayer.display_data = {ids.sublayer_name.c_str(), ids.sublayer_description.c_str()};
  sublayer.provider_key = &ids.provider_key;
  sublayer.weight = SUBLAYER_WEIGHT;
  r = wfp::FwpmSubLayerAdd0(engine_, &sublayer, nullptr);
  if (r != wfp::FWP_E_ALREADY_EXISTS) check(r, "FwpmSubLayerAdd0");
}

// The filter only points at the strings and condition array in fields and at ids' keys, so these
// must stay alive until FwpmFilterAdd0 returns; the weight is set as an 8-bit value.
void add_filter(const EngineSession& session, const Identities& ids, const FilterFields& fields,
                std::string_view context) {
  wfp::Filter filter;
  filter.display_data = {fields.name.c_str(), fields.description.c_str()};
  filter.provider_key = &ids.provider_key;
  filter.layer_key = fields.layer;
  filter.sublayer_key = ids.sublayer_key;
  filter.weight.type = wfp::FWP_UINT8;
  filter.weight.uint8 = fields.weight;
  filter.num_filter_conditions = static_cast<std::uint32_t>(fields.conditions.size());
  filter.filter_condition = fields.conditions.data();
  filter.action.type = fields.action;
  check(wfp::FwpmFilterAdd0(session.handle(), &filter, nullptr, nullptr), context);
}

std::vector<std::uint64_t> owned_filter_ids(const EngineSession& session, const wfp::Guid& provider_key) {
  std::vector<std::uint64_t> ids;
  Enumeration filters(session.handle());
  while (true) {
    // With a page size of N, 2N+3 owned filters arrive as pages of N, N and 3, and the short page
    // ends the loop. Exactly 2N filters bring a third, empty page, which ends it too.
    const std::span<wfp::Filter*> page = filters.next_page();
    for (const wfp::Filter* f : page) {
      if (f->provider_key && *f->provider_key == provider_key) ids.push_back(f->filter_id);
    }
    // Only a full page can have more behind it.
    if (page.size() != FILTER_PAGE_SIZE) return ids;
  }
}

void delete_owned_filters(const EngineSession& session, std::span<const std::uint64_t> ids,
                          std::string_view log_target) {
  // A failed delete is logged with its ID, and the remaining IDs are still tried.
  for (const std::uint64_t id : ids) {
    const wfp::Result r = wfp::FwpmFilterDeleteById0(session.handle(), id);
    if (r != wfp::ERROR_SUCCESS) {
      KLOG_WARN(log_target, fmt::format("delete_filter failed: {}", wfp::os_error(r).message()),
                log::field("filter_id", id));
    }
  }
}

std::size_t remove_owned_filters(const EngineSession& session, const wfp::Guid& provider_key,
                                 std::string_view log_target) {
  const auto ids = owned_filter_ids(session, provider_key);
  delete_owned_filters(session, ids, log_target);
  // The count is of filters found, so it includes any whose delete failed.
  return ids.size();
}

wfp::FilterCondition LocalInterface::condition() const {
  wfp::FilterCondition c;
  c.field_key = wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE;
  c.match_type = wfp::FWP_MATCH_EQUAL;
  c.condition_value.type = wfp::FWP_UINT64;
  // The condition holds a pointer to this object's luid, so the LocalInterface must outlive every
  // filter add that uses the condition.
  c.condition_value.uint64 = &luid;
  return c;
}

// An alias the system cannot resolve comes back as an Error value instead of being thrown.
std::variant<LocalInterface, Error> local_interface_condition(const std::string& alias) {
  const std::u16string text = utf16_from_utf8(alias);
  wfp::NetLuid luid;
  const wfp::Result r = wfp::ConvertInterfaceAliasToLuid(text.c_str(), &luid);
  if (r != wfp::ERROR_SUCCESS) return wfp::os_error(r);
  return LocalInterface{luid.value};
}

}  // namespace kelvo::cli::wfp_base
