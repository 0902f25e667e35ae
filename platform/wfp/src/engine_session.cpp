/*
 * Opens a filtering engine session inside a transaction, registers a provider and a sublayer, adds
 * equality filters built from tagged condition values, and lists and deletes the filters a
 * provider owns. Constructing an EngineSession opens the engine and begins the transaction; the
 * destructor aborts it unless commit succeeded, so nothing added takes effect until commit.
 * add_identities must run before add_filter, since each filter names the provider and sublayer it
 * creates. owned_filter_ids pages through every filter with an Enumeration, and
 * remove_owned_filters first collects the ids and then deletes them. Failed engine calls are
 * thrown as Error, named by the call that failed.
 */
#include "kelvo/wfp/engine_session.hpp"

#include <fmt/format.h>

#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::wfp {

namespace {

// The largest value the 16-bit sublayer weight can hold.
constexpr std::uint16_t SUBLAYER_WEIGHT = 0xFFFF;

// Returns quietly on success; any other code is thrown as an Error whose context names the failing
// call.
void check(Result code, std::string_view context) {
  if (code != ERROR_SUCCESS) throw call_error(context, code);
}

// Whatever ends the enumeration, the page read last is freed and the handle destroyed.
class Enumeration {
 public:
  // If creating the handle throws, the destructor does not run, so there is no destroy call for a
  // handle that was never made.
  Enumeration(EngineHandle engine) : engine_(engine) {
    check(FwpmFilterCreateEnumHandle0(engine, nullptr, &handle_), "FwpmFilterCreateEnumHandle0");
  }
  // Frees the page still held, then destroys the handle, whether the loop ended normally or by
  // exception.
  ~Enumeration() {
    free_page();
    FwpmFilterDestroyEnumHandle0(engine_, handle_);
  }
  // Copying is deleted because two copies would free the same page and destroy the same handle
  // twice.
  Enumeration(const Enumeration&) = delete;
  Enumeration& operator=(const Enumeration&) = delete;

  // The next page; empty once the engine has no more.
  std::span<Filter*> next_page() {
    // The previous page is freed before page_ is overwritten, so the span returned by the last
    // call becomes invalid here.
    free_page();
    std::uint32_t count = 0;
    const Result r = FwpmFilterEnum0(engine_, handle_, FILTER_PAGE_SIZE, &page_, &count);
    // The end of the enumeration is reported as an empty span rather than an error; every other
    // failure throws.
    if (r == ERROR_NO_MORE_ITEMS) return {};
    check(r, "FwpmFilterEnum0");
    return {page_, count};
  }

 private:
  void free_page() {
    if (page_) FwpmFreeMemory0(reinterpret_cast<void**>(&page_));
  }

  EngineHandle engine_;
  EnumHandle handle_ = nullptr;
  Filter** page_ = nullptr;
};

}  // namespace

// Wraps an OS result code in an Error that carries the given context; check and the session
// constructor both use it.
Error call_error(std::string_view context, Result code) {
  return os_error(code).context(std::string(context));
}

// Opens the engine, then begins a transaction on it.
EngineSession::EngineSession() {
  // Not dynamic: what the session adds outlives it.
  const Session session{};
  check(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine_), "FwpmEngineOpen0");
  const Result r = FwpmTransactionBegin0(engine_, 0);
  // A constructor that throws gets no destructor call, so the engine is closed here before the
  // error leaves.
  if (r != ERROR_SUCCESS) {
    FwpmEngineClose0(engine_);
    throw call_error("FwpmTransactionBegin0", r);
  }
  // Set only after the transaction has begun, so the destructor aborts only a transaction that
  // exists.
  in_transaction_ = true;
}

EngineSession::~EngineSession() {
  if (in_transaction_) FwpmTransactionAbort0(engine_);
  FwpmEngineClose0(engine_);
}

// The flag is cleared only after a successful commit; if the commit throws, the destructor still
// aborts.
void EngineSession::commit() {
  check(FwpmTransactionCommit0(engine_), "FwpmTransactionCommit0");
  in_transaction_ = false;
}

void EngineSession::add_identities(const Identities& ids) const {
  Provider provider;
  provider.provider_key = ids.provider_key;
  provider.display_data = {ids.provider_name.c_str(), ids.provider_description.c_str()};
  // An existing provider or sublayer is kept as it is.
  Result r = FwpmProviderAdd0(engine_, &provider, nullptr);
  if (r != FWP_E_ALREADY_EXISTS) check(r, "FwpmProviderAdd0");

  Sublayer sublayer;
  sublayer.sublayer_key = ids.sublayer_key;
  sublayer.display_data = {ids.sublayer_name.c_str(), ids.sublayer_description.c_str()};
  // The sublayer points at the caller's provider key, which only has to stay alive for the add
  // call.
  sublayer.provider_key = &ids.provider_key;
  sublayer.weight = SUBLAYER_WEIGHT;
  r = FwpmSubLayerAdd0(engine_, &sublayer, nullptr);
  if (r != FWP_E_ALREADY_EXISTS) check(r, "FwpmSubLayerAdd0");
}

void add_filter(const EngineSession& session, const Identities& ids, const FilterFields& fields,
                std::string_view context) {
  // The platform's conditions point to their values, which `fields` holds.
  std::vector<FilterCondition> conditions;
  for (const Condition& c : fields.conditions) {
    // The loop keeps only the current element, and conditions.data() is taken after the loop, so
    // reallocation while it grows leaves nothing dangling.
    FilterCondition& fc = conditions.emplace_back();
    fc.field_key = c.field;
    fc.match_type = FWP_MATCH_EQUAL;
    ConditionValue& v = fc.condition_value;
    // The stored alternative picks the platform type: the 8- and 16-bit values are copied in,
    // while the 64-bit value and the address mask are referenced by pointer into fields.
    if (const auto* n = std::get_if<std::uint8_t>(&c.value)) {
      v.type = FWP_UINT8;
      v.uint8 = *n;
    } else if (const auto* port = std::get_if<std::uint16_t>(&c.value)) {
      v.type = FWP_UINT16;
      v.uint16 = *port;
    } else if (const auto* luid = std::get_if<std::uint64_t>(&c.value)) {
      v.type = FWP_UINT64;
      v.uint64 = luid;
    } else {
      v.type = FWP_V4_ADDR_MASK;
      v.v4_addr_mask = &std::get<V4AddrAndMask>(c.value);
    }
  }
  Filter filter;
  filter.display_data = {fields.name.c_str(), fields.description.c_str()};
  filter.provider_key = &ids.provider_key;
  filter.layer_key = fields.layer;
  filter.sublayer_key = ids.sublayer_key;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = fields.weight;
  filter.num_filter_conditions = static_cast<std::uint32_t>(conditions.size());
  // Both conditions and fields must outlive the add call, because the filter points into them.
  filter.filter_condition = conditions.data();
  filter.action.type = fields.action;
  check(FwpmFilterAdd0(session.handle(), &filter, nullptr, nullptr), context);
}

// Pages through every filter and keeps the id of each whose provider key equals provider_key;
// filters with no provider are skipped. With a page size of N and N+3 filters, the second page
// holds 3 and the loop returns.
std::vector<std::uint64_t> owned_filter_ids(const EngineSession& session, const Guid& provider_key) {
  std::vector<std::uint64_t> ids;
  Enumeration filters(session.handle());
  while (true) {
    const std::span<Filter*> page = filters.next_page();
    for (const Filter* f : page) {
      if (f->provider_key && *f->provider_key == provider_key) ids.push_back(f->filter_id);
    }
    // Only a full page can have more behind it.
    if (page.size() != FILTER_PAGE_SIZE) return ids;
  }
}

// A failed delete is logged with its filter id and skipped, so the rest are still tried; the
// caller gets no error.
void delete_owned_filters(const EngineSession& session, std::span<const std::uint64_t> ids,
                          std::string_view log_target) {
  for (const std::uint64_t id : ids) {
    const Result r = FwpmFilterDeleteById0(session.handle(), id);
    if (r != ERROR_SUCCESS) {
      KLOG_WARN(log_target, fmt::format("delete_filter failed: {}", os_error(r).message()),
                log::field("filter_id", id));
    }
  }
}

// Ids are collected in full before anything is deleted, so no deletion happens during enumeration.
// The count returned is the number found, not the number actually deleted.
std::size_t remove_owned_filters(const EngineSession& session, const Guid& provider_key,
                                 std::string_view log_target) {
  const auto ids = owned_filter_ids(session, provider_key);
  delete_owned_filters(session, ids, log_target);
  return ids.size();
}

// Converts the alias to UTF-16 and looks up its LUID; a failed lookup is returned as an Error
// rather than thrown.
std::variant<Condition, Error> local_interface_condition(const std::string& alias) {
  const std::u16string text = utf16_from_utf8(alias);
  NetLuid luid;
  const Result r = ConvertInterfaceAliasToLuid(text.c_str(), &luid);
  if (r != ERROR_SUCCESS) return os_error(r);
  return Condition{FWPM_CONDITION_IP_LOCAL_INTERFACE, luid.value};
}

}  // namespace kelvo::wfp
