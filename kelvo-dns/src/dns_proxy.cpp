#include "kelvo/dns/dns_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"

namespace kelvo::dns {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* TARGET = "kelvo_cli::dns_proxy";

udp::endpoint to_endpoint(const SocketAddr& a) { return {a.ip, a.port}; }

std::string endpoint_text(const udp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

// Receive buffers are one byte longer than the limit, so that a longer
// datagram shows as longer rather than as a whole one of the limit's size.
constexpr std::size_t RECEIVE_SIZE = DNS_BUFFER_SIZE + 1;

// One query task's place among those in flight, given back however the task
// ends. The forwarder and its query tasks run on the one loop it was started
// on, so a plain count serves.
class InFlightSlot {
 public:
  explicit InFlightSlot(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
  InFlightSlot(InFlightSlot&&) noexcept = default;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::size_t> count_;
};

// Queries dropped for one reason. They come as fast as a local process sends
// them, so the running count is logged on the first drop and then at most
// once per DNS_DROP_LOG_INTERVAL.
class Drops {
 public:
  explicit Drops(std::string reason) : reason_(std::move(reason)) {}
  void count(const udp::endpoint& from) {
    ++total_;
    auto now = std::chrono::steady_clock::now();
    if (logged_at_ && now - *logged_at_ < DNS_DROP_LOG_INTERVAL) return;
    logged_at_ = now;
    KLOG_DEBUG(TARGET, fmt::format("DNS query from {} dropped: {} ({} dropped so far)", endpoint_text(from), reason_,
                                   total_));
  }

 private:
  std::string reason_;
  std::uint64_t total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_at_;
};

// Runs `step`; a system error becomes an Error with `phrase` over its OS text.
template <class T>
T checked(std::string_view phrase, boost::system::error_code ec, T value) {
  if (ec) throw Error::from_system(ec).context(std::string(phrase));
  return value;
}

void check(std::string_view phrase, boost::system::error_code ec) {
  if (ec) throw Error::from_system(ec).context(std::string(phrase));
}

asio::awaitable<void> forward_steps(const std::vector<std::uint8_t>& query, const udp::endpoint& client,
                                    const std::shared_ptr<udp::socket>& listener, const SocketAddr& upstream) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The upstream's own family: an IPv4 socket cannot reach an IPv6 resolver.
  const udp::endpoint to = to_endpoint(upstream);
  udp::socket sock(ex);
  sock.open(to.protocol(), ec);
  if (!ec) sock.bind(udp::endpoint(to.protocol(), 0), ec);
  check("forward sock bind", ec);
  sock.connect(to, ec);
  check("forward connect", ec);
  co_await sock.async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
  check("forward send", ec);

  std::vector<std::uint8_t> reply(RECEIVE_SIZE, 0);
  asio::steady_timer timer(ex, DNS_UPSTREAM_TIMEOUT);
  auto first = co_await (sock.async_receive(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec)) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) throw Error("upstream timeout");
  std::size_t n = checked("upstream recv", ec, std::get<0>(first));
  if (n > DNS_BUFFER_SIZE) throw Error(fmt::format("upstream reply longer than {} bytes", DNS_BUFFER_SIZE));

  // The listening socket is used by the receive loop at the same time; its
  // operations run on its own strand.
  co_await asio::co_spawn(
      listener->get_executor(),
      [&]() -> asio::awaitable<void> {
        co_await listener->async_send_to(asio::buffer(reply.data(), n), client,
                                         asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::use_awaitable);
  check("reply send_to client", ec);
}

}  // namespace

asio::awaitable<void> forward_dns_query(std::vector<std::uint8_t> query, udp::endpoint client,
                                        std::shared_ptr<udp::socket> listener, SocketAddr upstream) {
  try {
    co_await forward_steps(query, client, listener, upstream);
  } catch (const Error& e) {
    KLOG_DEBUG(TARGET, fmt::format("DNS forward {} → {}: {}", endpoint_text(client), format_socket_addr(upstream),
                                   e.message()));
  }
}

namespace {

// A query task that holds its slot until it ends.
asio::awaitable<void> forward_in_slot([[maybe_unused]] InFlightSlot slot, std::vector<std::uint8_t> query,
                                      udp::endpoint client, std::shared_ptr<udp::socket> listener,
                                      SocketAddr upstream) {
  co_await forward_dns_query(std::move(query), client, std::move(listener), std::move(upstream));
}

}  // namespace

asio::awaitable<void> run_dns_proxy(SocketAddr upstream) {
  auto workers = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(workers);
  auto listener = std::make_shared<udp::socket>(strand);
  SocketAddr listen = parse_socket_addr(DNS_PROXY_LISTEN);
  boost::system::error_code ec;
  listener->open(udp::v4(), ec);
  if (!ec) listener->bind(to_endpoint(listen), ec);
  check("bind 127.0.0.1:53 (need admin? port already in use?)", ec);

  KLOG_INFO(TARGET, "DNS proxy listening on 127.0.0.1:53",
            kelvo::log::field("upstream", format_socket_addr(upstream)));

  auto receive_one = [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, udp::endpoint>> {
    std::vector<std::uint8_t> buf(RECEIVE_SIZE, 0);
    udp::endpoint from;
    std::size_t n = co_await listener->async_receive_from(asio::buffer(buf), from,
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error::from_system(ec);
    buf.resize(n);
    co_return std::pair{std::move(buf), from};
  };
  auto in_flight = std::make_shared<std::size_t>(0);
  Drops too_long(fmt::format("longer than {} bytes", DNS_BUFFER_SIZE));
  Drops too_many(fmt::format("{} queries in flight", DNS_MAX_IN_FLIGHT));
  while (true) {
    try {
      auto [query, from] = co_await asio::co_spawn(strand, receive_one(), asio::use_awaitable);
      if (query.size() > DNS_BUFFER_SIZE) {
        too_long.count(from);
      } else if (*in_flight >= DNS_MAX_IN_FLIGHT) {
        too_many.count(from);
      } else {
        asio::co_spawn(workers, forward_in_slot(InFlightSlot(in_flight), std::move(query), from, listener, upstream),
                       asio::detached);
      }
    } catch (const Error& e) {
      KLOG_WARN(TARGET, fmt::format("DNS proxy recv: {}", e.message()));
    }
  }
}

}  // namespace kelvo::dns
