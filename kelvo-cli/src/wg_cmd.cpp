// The wg handler: the configuration and options turned into one
// WireGuard-mode run, which then races Ctrl-C on the main thread.
#include "kelvo/cli/wg_cmd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <csignal>
#include <limits>
#include <algorithm>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/backend/user_token.hpp"
#include "kelvo/client/wg_values.hpp"
#include "kelvo/common/file_read.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/dns/dns_proxy.hpp"
#include "kelvo/wg/run.hpp"

namespace kelvo::cli {

namespace {

constexpr const char* TARGET = "kelvo_cli";

// The whole configuration file as UTF-8 text; what keeps it from being read
// is told in the system's words.
std::string read_config_text(const std::filesystem::path& path) {
  std::string text = read_small_file(path, "config file");
  if (!is_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// The backend's server key and relay list replace the configured ones
// when not empty.
asio::awaitable<void> fetch_session_init(client::ClientConfigFile& config, const std::string& backend_url,
                                         const std::vector<backend::ResolvePin>& pins) {
  std::string base = backend::trim_base_url(backend_url);
  for (const auto& pin : pins)
    KLOG_INFO(TARGET, "backend-resolve override", log::field("host", pin.host),
              log::field("addr", format_socket_addr(pin.addr.address(), pin.addr.port())));
  auto http = backend::build_backend_http_client(pins);
  backend::SessionInitWire reply = co_await backend::session_init(http, base, config.desired_region);
  if (!reply.target_server.public_key.empty()) {
    KLOG_INFO(TARGET, "fetched server pubkey from backend",
              log::field("server_pub", log::outside_text(reply.target_server.public_key)));
    config.server_public_key = std::move(reply.target_server.public_key);
  }
  if (!reply.relays.empty()) {
    KLOG_INFO(TARGET, "fetched relay list from backend", log::field("count", reply.relays.size()));
    config.relays = std::move(reply.relays);
  }
}

// Front every endpoint's TLS name; endpoints with their own keep it.
void apply_front_sni(std::vector<client::RelayEntry>& relays, const std::string& front_sni) {
  for (auto& relay : relays)
    for (auto& endpoint : relay.endpoints)
      if (!endpoint.front_sni) endpoint.front_sni = front_sni;
  KLOG_INFO(TARGET, "domain-fronting active", log::field("fs", front_sni));
}

// The local DNS forwarder runs detached; its failure is only logged.
void start_dns_proxy(const WgArgs& args) {
  if (args.wg_no_dns_proxy) {
    KLOG_INFO(TARGET, "WG-mode: --wg-no-dns-proxy set, skipping local DNS forwarder");
    return;
  }
  SocketAddr upstream = with_context(fmt::format("invalid --wg-dns-upstream {}", args.wg_dns_upstream),
                                     [&] { return parse_socket_addr(args.wg_dns_upstream); });
  asio::co_spawn(
      Runtime::current().workers(),
      [upstream]() -> asio::awaitable<void> {
        try {
          co_await dns::run_dns_proxy(upstream);
        } catch (...) {
          KLOG_ERROR(TARGET, fmt::format("DNS proxy failed: {}", current_error().message()));
        }
      },
      asio::detached);
}

// How one side of the race ended.
struct RaceEnd {
  bool ctrl_c = false;
  std::exception_ptr run_error;  // when the run ended
};
using RaceChannel = asio::experimental::channel<void(boost::system::error_code, RaceEnd)>;

}  // namespace

// When both sides are there at one wake-up the winner is taken at random.
// The run's session lives on one worker's loop and its tunnel half on
// another; the tasks of each share everything without locks, and packets
// cross between the two only through the run's packet links. The listener
// cannot be abandoned while it waits, so each side is ended by hand: the run
// by a cancellation, the listener by cancelling the set.
asio::awaitable<void> wait_wg_or_ctrl_c(asio::awaitable<void> run, int ctrl_c) {
  auto ex = co_await asio::this_coro::executor;
  RaceChannel ends(ex, 2);
  asio::cancellation_signal drop_run;
  asio::co_spawn(ex, hand_off(Runtime::current().workers(), std::move(run)),
                 asio::bind_cancellation_slot(drop_run.slot(), [&ends](std::exception_ptr e) {
                   ends.try_send(boost::system::error_code{}, RaceEnd{false, e});
                 }));
  // Without a listener the tunnel keeps running: only the run can end it.
  asio::signal_set signals(ex);
  boost::system::error_code added;
  signals.add(ctrl_c, added);
  if (added) {
    KLOG_ERROR(TARGET, fmt::format("Ctrl-C listener failed: {}", Error::from_system(added).message()));
  } else {
    signals.async_wait([&ends](boost::system::error_code ec, int) {
      if (ec != asio::error::operation_aborted) ends.try_send(boost::system::error_code{}, RaceEnd{true, nullptr});
    });
  }

  std::vector<RaceEnd> ready;
  ready.push_back(co_await ends.async_receive(asio::use_awaitable));
  ends.try_receive([&](boost::system::error_code, RaceEnd e) { ready.push_back(e); });
  const RaceEnd winner = ready[ready.size() == 1 ? 0 : core::random_below(2)];
  const bool run_ended = std::any_of(ready.begin(), ready.end(), [](const RaceEnd& e) { return !e.ctrl_c; });

  if (!winner.ctrl_c) {
    signals.cancel();
    if (winner.run_error) std::rethrow_exception(winner.run_error);
    co_return;
  }
  // The run lets go of what it holds; the tasks it spawned are not told.
  // Whatever it still did before it ended comes before the line: nothing of
  // the run follows it.
  if (!run_ended) {
    drop_run.emit(asio::cancellation_type::terminal);
    (void)co_await ends.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  KLOG_INFO(TARGET, "Ctrl-C received, shutting down WG mode");
}

namespace {

std::chrono::seconds creds_timeout(std::uint64_t secs) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return secs > max ? std::chrono::seconds::max() : std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

asio::awaitable<void> cmd_wg(WgArgs args) {
  // The configuration and the backend DNS pins.
  auto config = json::read<client::ClientConfigFile>(read_config_text(args.config));
  auto pins = client::parse_backend_resolve(args.backend_resolve);

  // Session init overlays the server key and relays.
  if (args.backend_url) co_await fetch_session_init(config, *args.backend_url, pins);

  // The server key; the SOCKS address is only checked.
  client::ConnectionConfig connection;
  connection.server_pubkey = client::parse_server_public_key(config.server_public_key);
  (void)parse_socket_addr(config.socks5_addr);

  // Domain fronting on a copy of the relay list.
  std::vector<client::RelayEntry> relays = config.relays;
  if (args.front_sni) apply_front_sni(relays, *args.front_sni);

  // The user token, refreshed where possible.
  connection.user_token = co_await backend::obtain_user_token(relays, pins, config.user_token, args.backend_url);
  connection.desired_region = config.desired_region;
  connection.num_paths = config.num_paths;

  // The DNS forwarder, then the run until it ends or Ctrl-C.
  start_dns_proxy(args);
  auto run = wg::run_wg_mode(std::move(connection), std::move(relays), std::move(args.wg_tun_name),
                         creds_timeout(args.wg_creds_timeout_secs));
  co_await wait_wg_or_ctrl_c(std::move(run));
}

}  // namespace kelvo::cli
