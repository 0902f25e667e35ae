/*
 * Carries out the engine transactions both filter sets share, each owner told apart by its
 * provider key. replace_owned_filters and add_filters work inside the caller's session, which the
 * caller commits; count_owned_filters and remove_owned_filters open and end their own.
 */
#include "kelvo/firewall/filter_set.hpp"

#include "kelvo/common/log.hpp"

namespace kelvo::firewall {

void replace_owned_filters(const wfp::EngineSession& session, const wfp::Identities& owner,
                           std::string_view log_target) {
  // Stale filters go before the identities are added, so new filters never sit beside an earlier
  // run's.
  const std::size_t stale = wfp::remove_owned_filters(session, owner.provider_key, log_target);
  if (stale > 0) KLOG_INFO(log_target, "removed stale filters from prior run", log::field("count", stale));
  session.add_identities(owner);
}

void add_filters(const wfp::EngineSession& session, const wfp::Identities& owner,
                 std::span<const FilterSpec> filters) {
  // Nothing is undone here: a throwing add_filter leaves the session uncommitted for the caller.
  for (const FilterSpec& f : filters) wfp::add_filter(session, owner, f.fields, f.context);
}

std::size_t count_owned_filters(const wfp::Identities& owner) {
  // Read only: the transaction is aborted as the session ends.
  const wfp::EngineSession session;
  return wfp::owned_filter_ids(session, owner.provider_key).size();
}

std::size_t remove_owned_filters(const wfp::Identities& owner, std::string_view log_target) {
  wfp::EngineSession session;
  const std::size_t removed = wfp::remove_owned_filters(session, owner.provider_key, log_target);
  session.commit();
  return removed;
}

}  // namespace kelvo::firewall
