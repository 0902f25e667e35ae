// The bring-up of the relay session, the wait for the server's WireGuard
// credentials and the routing of downlink packets by stream id.
#include "kelvo/client/wg_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "kelvo/common/clock.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"

namespace kelvo::client {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* TARGET = "kelvo_client::wg_mode";

// The channels of the run, and the I/O loop
// spawned with the Connection, which it owns from here on.
WgSessionEnds hand_over(Connection conn, std::size_t channel_capacity) {
  auto inbound = take_inbound_receiver(conn);
  auto path_down = take_path_down_receiver(conn);
  auto workers = Runtime::current().workers();
  auto wg_to_kelvo = make_channel<core::PacketBuffer>(workers, channel_capacity);
  auto kelvo_to_wg = make_channel<core::PacketBuffer>(workers, channel_capacity);
  auto creds = make_channel<WgCredentialsPayload>(workers, WG_CREDS_CAPACITY);
  asio::co_spawn(workers,
                 wg_io_loop(std::move(conn), std::move(wg_to_kelvo.second), std::move(inbound), std::move(path_down),
                            std::move(kelvo_to_wg.first), std::move(creds.first)),
                 asio::detached);
  return {std::move(wg_to_kelvo.first), std::move(kelvo_to_wg.second), std::move(creds.second)};
}

}  // namespace

asio::awaitable<WgSessionEnds> start_wg_session(WgSessionConfig config) {
  // The initial paths, up with the first success.
  auto t_session = std::chrono::steady_clock::now();
  // On the heap: the coroutine frame stays small.
  auto conn = std::make_unique<Connection>(std::move(config.connection));
  co_await connect_initial_paths(*conn, config.relays);

  // The session is up.
  const auto& id = conn->session.session_id;
  KLOG_INFO(TARGET, "WG-mode kelvo session up",
            log::field("session", fmt::format("[{}, {}, {}, {}]", id[0], id[1], id[2], id[3])),
            log::field("elapsed_ms", ms_since(t_session)));

  co_return hand_over(std::move(*conn), config.channel_capacity);
}

std::string duration_debug(std::chrono::seconds d) {
  return d.count() == 0 ? "0ns" : fmt::format("{}s", d.count());
}

asio::awaitable<WgCredentialsPayload> wait_for_wg_credentials(Receiver<WgCredentialsPayload>& wg_creds,
                                                              std::chrono::seconds timeout) {
  const std::string closed = "WG credentials channel closed before any payload arrived";
  std::optional<WgCredentialsPayload> payload;
  auto poll = wg_creds.try_receive(payload);
  if (poll == Receiver<WgCredentialsPayload>::Poll::Value) co_return std::move(*payload);
  if (poll == Receiver<WgCredentialsPayload>::Poll::Closed) throw Error(closed);

  // A limit past the clock's range is no limit.
  auto now = std::chrono::steady_clock::now();
  bool bounded = timeout <= std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::time_point::max() - now);
  if (!bounded) {
    payload = co_await wg_creds.receive();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, now + timeout);
    auto first = co_await (wg_creds.receive() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      throw Error(fmt::format("timed out after {} waiting for WG credentials from server", duration_debug(timeout)));
    }
    payload = std::move(std::get<0>(first));
  }
  if (!payload) throw Error(closed);
  co_return std::move(*payload);
}

asio::awaitable<void> route_downlink_packet(StreamBuffer packet, const Sender<core::PacketBuffer>& kelvo_to_wg,
                                            const Sender<WgCredentialsPayload>& wg_creds) {
  switch (packet.stream_id) {
    case WG_DATA_STREAM:
      // A closed channel drops the datagram: the pump that reads it has ended.
      co_await kelvo_to_wg.send(std::move(packet.packet));
      co_return;
    case WG_CREDENTIALS_STREAM: {
      std::optional<WgCredentialsPayload> creds;
      try {
        creds = json::read<WgCredentialsPayload>(std::span<const std::uint8_t>(packet.packet.data()));
      } catch (const Error& e) {
        KLOG_WARN(TARGET, fmt::format("WG credentials JSON parse: {}", e.message()));
        co_return;
      }
      packet.packet = {};
      KLOG_INFO(TARGET, "received WG credentials from server", log::field("client_ip", creds->client_ip.to_string()),
                log::field("mtu", creds->mtu));
      // The bring-up reads only the first payload; the loop must not wait for
      // room that never comes. Once the bring-up has let go, they go quietly.
      if (!wg_creds.try_send(std::move(*creds)) && !wg_creds.closed())
        KLOG_DEBUG(TARGET, "WG-mode: no room in wg_creds, dropping surplus WG credentials");
      co_return;
    }
    default:
      KLOG_DEBUG(TARGET, fmt::format("WG-mode: dropping unexpected stream_id={} on downlink", packet.stream_id));
  }
}

}  // namespace kelvo::client
