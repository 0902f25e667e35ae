// The backend through the relays' management endpoints: one endpoint at a
// time, in a fresh random order on every call, each attempt bounded by 8 s.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/core/crypto.hpp"

namespace kelvo::backend {

namespace {

constexpr const char* TARGET = "kelvo_client::backend_client";

template <class T>
void shuffle(std::vector<T>& items) {
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[core::random_below(i)]);
}

// One endpoint's outcome: a response or an error.
struct Attempt {
  std::optional<MgmtResponse> response;
  std::optional<Error> error;
};

// The exchange never throws here, so that racing it against the timer ends
// as soon as either side is done.
asio::awaitable<Attempt> attempt(const MgmtEndpoint& endpoint, std::string_view path,
                                 std::span<const std::uint8_t> body) {
  try {
    MgmtResponse response = co_await mgmt_request(endpoint, "POST", path, "application/json", body);
    co_return Attempt{std::move(response), std::nullopt};
  } catch (...) {
    co_return Attempt{{}, current_error()};
  }
}

asio::awaitable<MgmtResponse> try_in_turn(std::vector<const MgmtEndpoint*> endpoints, std::string path,
                                          std::vector<std::uint8_t> body) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const MgmtEndpoint* endpoint : endpoints) {
    asio::steady_timer timer(ex, MGMT_ATTEMPT_TIMEOUT);
    auto outcome = co_await (attempt(*endpoint, path, body) || timer.async_wait(asio::use_awaitable));
    std::string ip = endpoint->ip.to_string();
    if (outcome.index() == 1) {
      KLOG_DEBUG(TARGET, fmt::format("BackendClient: mgmt endpoint {}:{} timed out", ip, endpoint->port));
      last = Error("timeout");
      continue;
    }
    Attempt& result = std::get<0>(outcome);
    if (result.response) co_return std::move(*result.response);
    KLOG_DEBUG(TARGET, fmt::format("BackendClient: mgmt endpoint {}:{} failed: {}", ip, endpoint->port,
                                   result.error->message()));
    last = std::move(result.error);
  }
  // The constructor saw to it that there was at least one endpoint.
  throw std::move(*last);
}

}  // namespace

BackendClient::BackendClient(std::vector<RelayEntry> relays) : relays_(std::move(relays)) {
  bool any = false;
  for (const RelayEntry& relay : relays_) any = any || !relay.mgmt_endpoints.empty();
  if (!any) throw Error("BackendClient: no relay in the supplied list has any mgmt endpoint");
}

asio::awaitable<MgmtResponse> BackendClient::post_json(std::string_view path,
                                                       std::span<const std::uint8_t> body) const {
  std::vector<const MgmtEndpoint*> endpoints;
  for (const RelayEntry& relay : relays_) {
    for (const MgmtEndpoint& endpoint : relay.mgmt_endpoints) endpoints.push_back(&endpoint);
  }
  shuffle(endpoints);
  // Each attempt races its timer on one strand, so that on the worker pool
  // the timer's cancellation never meets the exchange on another thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, try_in_turn(std::move(endpoints), std::string(path), {body.begin(), body.end()}),
      asio::use_awaitable);
}

}  // namespace kelvo::backend
