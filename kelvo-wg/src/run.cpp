// One WireGuard-mode run: the relay session, the server-minted credentials,
// the tunnel, the TUN device and the three pumps, each phase timed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <exception>
#include <random>

#include "kelvo/wg/run.hpp"
#include "kelvo/client/wg_mode.hpp"
#include "kelvo/common/clock.hpp"
#include "kelvo/common/encoding.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/wg/packet_link.hpp"

namespace kelvo::wg {

namespace {

constexpr const char* TARGET = "kelvo_cli::wg_cmd";

using Clock = std::chrono::steady_clock;

// Standard base64 with canonical padding, as the server writes the keys.
wireguard::Key decode_key(const std::string& text, std::string_view name) {
  std::vector<std::uint8_t> bytes =
      with_context(fmt::format("decode wg {} from credentials", name), [&] { return decode_base64(text); });
  if (bytes.size() != 32) {
    sodium_memzero(bytes.data(), bytes.size());
    throw Error(fmt::format("{} must be 32 bytes after base64", name));
  }
  wireguard::Key key{};
  std::copy_n(bytes.begin(), 32, key.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

tun::TunConfig tun_config(const client::WgCredentialsPayload& creds, const std::string& tun_name) {
  tun::TunConfig config;
  config.address = creds.client_ip;
  config.netmask = asio::ip::address_v4({255, 255, 255, 0});
  config.mtu = creds.mtu;
  if (!tun_name.empty()) config.name = tun_name;
  config.up = true;
  return config;
}

// The adapter, up with the credentials' address and MTU, split into its two
// halves: the reading one for the reader pump alone, the writing one behind
// its lock for every pump. The device belongs to the run's worker, where the
// pumps run.
asio::awaitable<std::pair<tun::TunReadHalf, SharedTunWriter>> create_tun(const client::WgCredentialsPayload& creds,
                                                                         const std::string& tun_name,
                                                                         Clock::time_point t0, Clock::time_point p2) {
  auto workers = Runtime::current().workers();
  std::optional<tun::TunDevice> device;
  try {
    tun::TunConfig config = tun_config(creds, tun_name);
    device.emplace(co_await tun::TunDevice::create(workers, std::move(config)));
  } catch (...) {
    throw current_error().context("tun creation (need admin / CAP_NET_ADMIN)");
  }
  std::string name = tun_name;
  try {
    name = device->name();
  } catch (const Error&) {
    // The requested name stands in.
  }
  KLOG_INFO(TARGET, "WG-mode: TUN device up", log::field("name", name), log::field("ip", creds.client_ip.to_string()),
            log::field("mtu", creds.mtu), log::field("phase_ms", ms_since(p2)), log::field("total_ms", ms_since(t0)));
  auto halves = std::move(*device).split();
  co_return std::pair{std::move(halves.first),
                      std::make_shared<Locked<tun::TunWriteHalf>>(workers, std::move(halves.second))};
}

// How a pump task ended, in the runtime's debug form; an error it ended with
// shows its outermost phrase.
std::string outcome_text(const std::exception_ptr& error) {
  if (!error) return "Ok(())";
  std::string what = "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return fmt::format("Err({})", e.message());
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return fmt::format("Err(JoinError::Panic({}))", log::debug_quote(what));
}

constexpr std::array<const char*, 3> PUMP_LINES = {
    "tun\u2192kelvo pump exited: {}",
    "kelvo\u2192tun pump exited: {}",
    "timers pump exited: {}",
};

struct PumpEnd {
  std::size_t pump = 0;
  std::exception_ptr error;
};

// Spawns the three pumps and waits for the first to end; the others go on.
// A pump that failed ends the run with its failure: the data plane is dead.
asio::awaitable<void> supervise_pumps(tun::TunReadHalf reader, SharedTunnel tunnel, SharedTunWriter writer,
                                      DatagramReceiver kelvo_to_wg, const DatagramSender& wg_to_kelvo,
                                      std::size_t packet_room) {
  auto workers = Runtime::current().workers();
  auto ends = make_channel<PumpEnd>(workers, PUMP_LINES.size());
  auto report = [tx = ends.first](std::size_t pump) {
    return [tx, pump](std::exception_ptr error) { (void)tx.try_send(PumpEnd{pump, error}); };
  };
  asio::co_spawn(workers, tun_to_kelvo_pump(std::move(reader), tunnel, writer, wg_to_kelvo, packet_room), report(0));
  asio::co_spawn(workers, kelvo_to_tun_pump(std::move(kelvo_to_wg), tunnel, writer, wg_to_kelvo), report(1));
  asio::co_spawn(workers, wg_timer_task(std::move(tunnel), std::move(writer), wg_to_kelvo), report(2));
  ends.first = {};
  std::optional<PumpEnd> first = co_await ends.second.receive();
  if (!first) co_return;
  KLOG_INFO(TARGET, fmt::format(fmt::runtime(PUMP_LINES[first->pump]), outcome_text(first->error)));
  if (first->error) std::rethrow_exception(first->error);
}

// The relay session up and the server's credentials in.
struct SessionUp {
  client::WgSessionEnds ends;
  client::WgCredentialsPayload creds;
  Clock::time_point p2;
};

asio::awaitable<SessionUp> bring_up_session(client::ConnectionConfig config, std::vector<client::RelayEntry> relays,
                                            std::chrono::seconds creds_timeout, Clock::time_point t0) {
  KLOG_INFO(TARGET, "WG-mode: bringing up kelvo session...");
  client::WgSessionConfig session{std::move(config), std::move(relays)};
  std::optional<client::WgSessionEnds> ends;
  try {
    ends.emplace(co_await client::start_wg_session(std::move(session)));
  } catch (const Error& e) {
    throw e.context("kelvo handshake");
  }

  KLOG_INFO(TARGET, "WG-mode: kelvo session up \u2014 waiting for server credentials",
            log::field("phase_ms", ms_since(t0)));
  const auto p1 = Clock::now();
  std::optional<client::WgCredentialsPayload> creds;
  try {
    creds.emplace(co_await client::wait_for_wg_credentials(ends->wg_creds, creds_timeout));
  } catch (const Error& e) {
    throw e.context("WG credentials handshake");
  }

  KLOG_INFO(TARGET, "WG-mode: server-minted credentials received", log::field("phase_ms", ms_since(p1)),
            log::field("total_ms", ms_since(t0)), log::field("client_ip", creds->client_ip.to_string()),
            log::field("mtu", creds->mtu));
  co_return SessionUp{std::move(*ends), std::move(*creds), Clock::now()};
}

// The tunnel's half of the run, on its own worker: the tunnel, the TUN
// device and the pumps, until the first pump ends. Its packets go to the
// session's loop through the uplink and come from it through the downlink.
struct TunnelSide {
  client::WgCredentialsPayload creds;
  std::string tun_name;
  Clock::time_point t0;
  Clock::time_point p2;
  std::shared_ptr<PacketLink> uplink;
  std::shared_ptr<PacketLink> downlink;
};

asio::awaitable<void> run_tunnel_side(TunnelSide side) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  // The pumps' halves of wg_to_kelvo and kelvo_to_wg, and the links' ends
  // on this loop, first: should this half fail, its channels go and the
  // links close, which ends their ends on the session's loop too.
  auto wg_to_kelvo = make_channel<core::PacketBuffer>(here, core::TUNNEL_CHANNEL_CAPACITY);
  auto kelvo_to_wg = make_channel<core::PacketBuffer>(here, core::TUNNEL_CHANNEL_CAPACITY);
  asio::co_spawn(here, carry_out(std::move(wg_to_kelvo.second), std::move(side.uplink)), asio::detached);
  asio::co_spawn(here, carry_in(std::move(side.downlink), std::move(kelvo_to_wg.first)), asio::detached);

  // The WireGuard tunnel from those credentials.
  SharedTunnel tunnel = tunnel_from_credentials(side.creds);

  // The TUN device, then the pumps until the first one ends.
  auto halves = co_await create_tun(side.creds, side.tun_name, side.t0, side.p2);
  // A TUN read lands in a packet buffer, which has to hold the adapter's largest packet.
  co_await supervise_pumps(std::move(halves.first), std::move(tunnel), std::move(halves.second),
                           std::move(kelvo_to_wg.second), wg_to_kelvo.first,
                           std::max<std::size_t>(core::PACKET_DATA_ROOM, side.creds.mtu));
}

}  // namespace

SharedTunnel tunnel_from_credentials(const client::WgCredentialsPayload& creds) {
  wireguard::WgTunnelConfig config;
  config.peer_public = decode_key(creds.server_pub, "server_pub");
  config.static_private = decode_key(creds.client_priv, "client_priv");
  config.persistent_keepalive = WG_PERSISTENT_KEEPALIVE;
  config.index = 1;
  std::unique_ptr<wireguard::WgTunnel> tunnel;
  try {
    tunnel = wireguard::new_wg_tunnel(config);
  } catch (...) {
    throw Error(fmt::format("wireguard tunnel: {}", current_error().message()));
  }
  sodium_memzero(config.static_private.data(), config.static_private.size());
  return tunnel;
}

asio::awaitable<void> run_wg_mode(client::ConnectionConfig config, std::vector<client::RelayEntry> relays,
                                  std::string tun_name, std::chrono::seconds creds_timeout) {
  // The relay session and the server's credentials.
  const auto t0 = Clock::now();
  SessionUp up = co_await bring_up_session(std::move(config), std::move(relays), creds_timeout, t0);

  // The session stays on this loop, the tunnel's half goes to a worker of
  // its own: each packet's work on the way is then split over two cores,
  // which one core alone cannot carry at the link's rate.
  asio::any_io_executor home = co_await asio::this_coro::executor;
  asio::any_io_executor apart = Runtime::current().worker_apart();
  auto uplink = make_packet_link(apart, home, core::LINK_CAPACITY);
  auto downlink = make_packet_link(home, apart, core::LINK_CAPACITY);
  asio::co_spawn(home, carry_in(uplink, std::move(up.ends.wg_to_kelvo)), asio::detached);
  asio::co_spawn(home, carry_out(std::move(up.ends.kelvo_to_wg), downlink), asio::detached);
  TunnelSide side{std::move(up.creds), std::move(tun_name), t0, up.p2, std::move(uplink), std::move(downlink)};
  co_await hand_off(apart, run_tunnel_side(std::move(side)));
}

}  // namespace kelvo::wg
