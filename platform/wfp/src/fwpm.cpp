/*
 * Implements the engine calls over a state kept by EngineStore. Opening gives each caller its own
 * store handle; beginning a transaction locks the store, loads the committed state and copies it
 * into a working state. Add and delete calls change only the working copy through `change`, and
 * commit writes it with the next generation only when some change succeeded. Commit, abort and
 * close all end the transaction and release the lock. Enumerations take a snapshot of the working
 * filters and hand out pages of deep copies, which stay alive in a process-wide map until
 * FwpmFreeMemory0 releases them.
 */
#include "kelvo/wfp/fwpm.hpp"

#include <net/if.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelvo/common/text.hpp"
#include "kelvo/wfp/engine_state.hpp"
#include "kelvo/wfp/engine_store.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::wfp {

// Holds its own copy of the filter list, so changes made after the handle was created do not show
// in it; `next` is the index of the first filter not yet handed out.
struct FilterEnum {
  std::vector<FilterRecord> filters;
  std::size_t next = 0;
};

// While `in_transaction` is true the store is locked and `committed` and `working` hold the loaded
// state; `changed` records whether any change call has succeeded since the transaction began.
struct Engine {
  EngineStore store;
  bool in_transaction = false;
  bool changed = false;
  EngineState committed;  // as it stood when the transaction began
  EngineState working;
  // Owns every enumeration handle of this engine; FwpmFilterEnum0 accepts only handles found here.
  std::vector<std::unique_ptr<FilterEnum>> enums;
};

namespace {

// One filter handed out by an enumeration, with everything its pointers reach.
struct FilterCopy {
  Filter filter;
  std::u16string name, description;
  Guid provider;
  std::vector<std::uint8_t> data;
  std::vector<FilterCondition> conditions;
  std::vector<std::uint64_t> numbers;  // the FWP_UINT64 values
  std::vector<V4AddrAndMask> masks;
};

// `entries` is the array handed to the caller, and its address is the key under which the page is
// freed; `copies` own the filters those entries point to.
struct Page {
  std::vector<Filter*> entries;
  std::vector<std::unique_ptr<FilterCopy>> copies;
};

// Pages handed out, by the address the caller frees them with; FwpmFreeMemory0
// knows no engine, so the list is the process's.
std::mutex pages_lock;
std::map<void*, std::unique_ptr<Page>> pages;

// Builds a Filter whose pointers all lead into the returned FilterCopy, so the copy must not be
// moved or freed while the caller holds the Filter.
std::unique_ptr<FilterCopy> copy_out(const FilterRecord& r) {
  auto c = std::make_unique<FilterCopy>();
  c->name = utf16_from_utf8(r.name);
  c->description = utf16_from_utf8(r.description);
  c->data = r.data;
  // Reserving room for every condition means emplace_back below never reallocates, so the
  // addresses taken of `numbers` and `masks` elements stay valid.
  c->numbers.reserve(r.conditions.size());
  c->masks.reserve(r.conditions.size());
  for (const ConditionRecord& rc : r.conditions) {
    // Every condition comes out with FWP_MATCH_EQUAL, whatever match type the filter was added
    // with.
    FilterCondition fc{rc.field, FWP_MATCH_EQUAL, {}};
    fc.condition_value.type = rc.type;
    switch (rc.type) {
      case FWP_UINT8: fc.condition_value.uint8 = static_cast<std::uint8_t>(rc.value); break;
      case FWP_UINT16: fc.condition_value.uint16 = static_cast<std::uint16_t>(rc.value); break;
      case FWP_UINT64: fc.condition_value.uint64 = &c->numbers.emplace_back(rc.value); break;
      case FWP_V4_ADDR_MASK:
        fc.condition_value.v4_addr_mask =
            &c->masks.emplace_back(V4AddrAndMask{static_cast<std::uint32_t>(rc.value), rc.mask});
        break;
      case FWP_EMPTY: break;
    }
    c->conditions.push_back(fc);
  }
  Filter& f = c->filter;
  f.filter_key = r.key;
  f.display_data = {c->name.c_str(), c->description.c_str()};
  // With no provider the key stays null, which is how a caller tells an unowned filter.
  if (r.provider) {
    c->provider = *r.provider;
    f.provider_key = &c->provider;
  }
  f.provider_data = {static_cast<std::uint32_t>(c->data.size()), c->data.data()};
  f.layer_key = r.layer;
  f.sublayer_key = r.sublayer;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = r.weight;
  // `conditions` is complete at this point, so its data() pointer does not change afterwards.
  f.num_filter_conditions = static_cast<std::uint32_t>(c->conditions.size());
  f.filter_condition = c->conditions.data();
  f.action.type = r.action;
  f.raw_context = r.raw_context;
  f.filter_id = r.id;
  return c;
}

// Discards both states and releases the store's lock; called whether or not the transaction's
// commit succeeded.
void end_transaction(Engine& e) {
  e.in_transaction = false;
  e.changed = false;
  e.committed = {};
  e.working = {};
  e.store.unlock();
}

// Runs `change` on the transaction's state.
template <class F>
Result change(EngineHandle engine, F&& f) {
  if (!engine) return ERROR_INVALID_HANDLE;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  Result r = f(engine->working);
  // A failed call leaves `changed` as it was, so a transaction whose changes all failed writes
  // nothing at commit.
  engine->changed = engine->changed || r == ERROR_SUCCESS;
  return r;
}

}  // namespace

Result FwpmEngineOpen0(const char16_t* server_name, std::uint32_t authn_service, const void* auth_identity,
                       const Session* session, EngineHandle* engine_handle) {
  if (!engine_handle) return ERROR_INVALID_PARAMETER;
  // Only a local session with the default authentication and no session flags is accepted.
  if (server_name || authn_service != RPC_C_AUTHN_DEFAULT || auth_identity || (session && session->flags != 0)) {
    return ERROR_NOT_SUPPORTED;
  }
  auto engine = std::make_unique<Engine>();
  // On failure the unique_ptr frees the engine and *engine_handle is left untouched.
  if (Result r = EngineStore::open(engine->store)) return r;
  *engine_handle = engine.release();
  return ERROR_SUCCESS;
}

Result FwpmEngineClose0(EngineHandle engine) {
  if (!engine) return ERROR_INVALID_HANDLE;
  if (engine->in_transaction) end_transaction(*engine);
  delete engine;
  return ERROR_SUCCESS;
}

Result FwpmTransactionBegin0(EngineHandle engine, std::uint32_t flags) {
  if (!engine) return ERROR_INVALID_HANDLE;
  if (flags != 0) return ERROR_NOT_SUPPORTED;
  if (engine->in_transaction) return FWP_E_TXN_IN_PROGRESS;
  // The lock is held across the whole transaction; it is released on load failure here, or by
  // end_transaction.
  if (Result r = engine->store.lock()) return r;
  if (Result r = engine->store.load(engine->committed)) {
    engine->store.unlock();
    return r;
  }
  // The working copy starts equal to the committed state, so an abort only has to discard it.
  engine->working = engine->committed;
  engine->in_transaction = true;
  return ERROR_SUCCESS;
}

Result FwpmTransactionCommit0(EngineHandle engine) {
  if (!engine) return ERROR_INVALID_HANDLE;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  Result r = ERROR_SUCCESS;
  if (engine->changed) {
    // The generation grows only when something changed: committed generation 4 gives working
    // generation 5, and the store gets both states.
    engine->working.generation = engine->committed.generation + 1;
    r = engine->store.commit(engine->committed, engine->working);
  }
  // The transaction ends even when the commit fails, so a later abort returns
  // FWP_E_NO_TXN_IN_PROGRESS.
  end_transaction(*engine);
  return r;
}

Result FwpmTransactionAbort0(EngineHandle engine) {
  if (!engine) return ERROR_INVALID_HANDLE;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  end_transaction(*engine);
  return ERROR_SUCCESS;
}

// The argument checks come before `change` checks the handle, so a null provider reports
// ERROR_INVALID_PARAMETER even with a null engine.
Result FwpmProviderAdd0(EngineHandle engine, const Provider* provider, const void* sd) {
  if (!provider) return ERROR_INVALID_PARAMETER;
  if (sd) return ERROR_NOT_SUPPORTED;
  return change(engine, [&](EngineState& s) { return add_provider(s, *provider); });
}

Result FwpmSubLayerAdd0(EngineHandle engine, const Sublayer* sublayer, const void* sd) {
  if (!sublayer) return ERROR_INVALID_PARAMETER;
  if (sd) return ERROR_NOT_SUPPORTED;
  return change(engine, [&](EngineState& s) { return add_sublayer(s, *sublayer); });
}

Result FwpmFilterAdd0(EngineHandle engine, const Filter* filter, const void* sd, std::uint64_t* id) {
  if (!filter) return ERROR_INVALID_PARAMETER;
  if (sd) return ERROR_NOT_SUPPORTED;
  return change(engine, [&](EngineState& s) { return add_filter(s, *filter, id); });
}

Result FwpmFilterDeleteById0(EngineHandle engine, std::uint64_t id) {
  return change(engine, [&](EngineState& s) { return delete_filter(s, id); });
}

Result FwpmFilterCreateEnumHandle0(EngineHandle engine, const FilterEnumTemplate* enum_template,
                                   EnumHandle* enum_handle) {
  if (!engine) return ERROR_INVALID_HANDLE;
  if (!enum_handle) return ERROR_INVALID_PARAMETER;
  if (enum_template) return ERROR_NOT_SUPPORTED;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  // Copies the working filter list, including filters added but not yet committed in this
  // transaction.
  engine->enums.push_back(std::make_unique<FilterEnum>(FilterEnum{engine->working.filters, 0}));
  *enum_handle = engine->enums.back().get();
  return ERROR_SUCCESS;
}

Result FwpmFilterEnum0(EngineHandle engine, EnumHandle enum_handle, std::uint32_t num_entries_requested,
                       Filter*** entries, std::uint32_t* num_entries_returned) {
  if (!engine || !enum_handle) return ERROR_INVALID_HANDLE;
  if (!entries || !num_entries_returned) return ERROR_INVALID_PARAMETER;
  bool owned = false;
  // A handle is accepted only if this engine created it and has not destroyed it.
  for (const auto& e : engine->enums) owned = owned || e.get() == enum_handle;
  if (!owned) return ERROR_INVALID_HANDLE;
  if (!engine->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  *entries = nullptr;
  *num_entries_returned = 0;
  auto page = std::make_unique<Page>();
  // Fills at most num_entries_requested entries: with 51 filters and requests of 50, the calls
  // return 50, then 1, then 0.
  while (page->entries.size() < num_entries_requested && enum_handle->next < enum_handle->filters.size()) {
    page->copies.push_back(copy_out(enum_handle->filters[enum_handle->next++]));
    page->entries.push_back(&page->copies.back()->filter);
  }
  // An empty page is not registered, and *entries stays null, so freeing it is a no-op.
  if (page->entries.empty()) return ERROR_SUCCESS;
  *entries = page->entries.data();
  *num_entries_returned = static_cast<std::uint32_t>(page->entries.size());
  std::lock_guard guard(pages_lock);
  // Moving the unique_ptr leaves the Page where it is, so the data() address used as the key stays
  // valid.
  pages.emplace(page->entries.data(), std::move(page));
  return ERROR_SUCCESS;
}

// Needs no transaction, so handles can be destroyed after a commit or abort.
Result FwpmFilterDestroyEnumHandle0(EngineHandle engine, EnumHandle enum_handle) {
  if (!engine || !enum_handle) return ERROR_INVALID_HANDLE;
  for (auto it = engine->enums.begin(); it != engine->enums.end(); ++it) {
    if (it->get() == enum_handle) {
      engine->enums.erase(it);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_HANDLE;
}

// Freeing an address that is not a registered page erases nothing, but the caller's pointer is
// still set to null.
void FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  std::lock_guard guard(pages_lock);
  pages.erase(*p);
  *p = nullptr;
}

Result ConvertInterfaceAliasToLuid(const char16_t* interface_alias, NetLuid* interface_luid) {
  if (!interface_alias || !interface_luid) return ERROR_INVALID_PARAMETER;
  const auto name = utf8_from_utf16(interface_alias);
  // The name must convert from UTF-16, be non-empty and be shorter than IF_NAMESIZE: a
  // 17-character alias is rejected before any lookup.
  if (!name || name->empty() || name->size() >= IF_NAMESIZE) return ERROR_INVALID_PARAMETER;
  const unsigned index = ::if_nametoindex(name->c_str());
  // if_nametoindex returns 0 when no interface of that exact name exists in the calling thread's
  // network namespace.
  if (index == 0) return ERROR_INVALID_PARAMETER;
  // The index goes above the low 24 bits: index 1 gives 1 << 24, i.e. 16777216.
  interface_luid->value = std::uint64_t{index} << 24;
  return ERROR_SUCCESS;
}

}  // namespace kelvo::wfp
