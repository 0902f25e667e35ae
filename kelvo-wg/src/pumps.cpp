// The three pumps between the TUN device, the WireGuard tunnel and the relay
// session, and the one routine that acts on every tunnel call's result.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "kelvo/wg/pumps.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/wg/tunnel_packet.hpp"

namespace kelvo::wg {

namespace {

using wireguard::WgResult;
using wireguard::WgResultKind;

constexpr const char* TARGET = "kelvo_cli::wg_cmd";

using Buffer = std::vector<std::uint8_t>;

// The whole packet, written again with the rest until every byte is taken.
// A failure is given back, not thrown: the pumps drop the packet and go on,
// so a device that refuses every packet costs no throw per packet.
asio::awaitable<std::optional<Error>> write_whole(tun::TunWriteHalf& writer, std::span<const std::uint8_t> packet) {
  while (!packet.empty()) {
    auto written = co_await writer.write(packet);
    if (!written) co_return written.error();
    const std::size_t n = written.value();
    if (n == 0) co_return Error("failed to write whole buffer");
    packet = packet.subspan(std::min(n, packet.size()));
  }
  co_return std::nullopt;
}

// A pump whose packets are already there never has to wait for one, so
// every so often it lets the other tasks of its worker have their turn.
asio::awaitable<void> let_others_run(std::size_t& served) {
  if (++served % core::PUMP_BURST == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<ResultFailure>> handle_wg_result(WgResult result, const SharedTunWriter& writer,
                                                               const DatagramSender& wg_to_kelvo,
                                                               core::PacketPool& pool) {
  switch (result.kind) {
    case WgResultKind::Done:
      co_return std::nullopt;
    case WgResultKind::Error:
      co_return ResultFailure{result.error};
    case WgResultKind::ToNetwork: {
      // A closed channel drops the datagram: the I/O loop is gone. One
      // larger than the pool's buffers (a queued packet of a large MTU) has
      // a buffer of its own.
      core::PacketBuffer datagram = pool.copy_any_size(result.packet);
      co_await wg_to_kelvo.send(std::move(datagram));
      co_return std::nullopt;
    }
    case WgResultKind::ToTunnelV4:
    case WgResultKind::ToTunnelV6: {
      const char* phrase = result.kind == WgResultKind::ToTunnelV4 ? "tun write v4" : "tun write v6";
      std::optional<Error> failure;
      {
        auto guard = co_await writer->lock();
        failure = co_await write_whole(*guard, result.packet);
      }
      if (!failure) co_return std::nullopt;
      co_return ResultFailure{std::move(*failure).context(phrase)};
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> tun_to_kelvo_pump(tun::TunReadHalf reader, SharedTunnel tunnel, SharedTunWriter writer,
                                        DatagramSender wg_to_kelvo, std::size_t packet_room) {
  core::PacketPool pool(packet_room);
  std::vector<core::PacketBuffer> batch;
  batch.reserve(core::TUN_READ_BATCH);
  std::size_t served = 0;
  for (;;) {
    // What the device has, up to a batch, each packet read into its own
    // buffer at the headroom offset.
    try {
      core::PacketBuffer packet = pool.acquire();
      std::size_t n = co_await reader.read(packet.read_space());
      if (n == 0) {
        KLOG_WARN(TARGET, "TUN reader EOF, exiting pump");
        co_return;
      }
      packet.commit(n);
      batch.push_back(std::move(packet));
      while (batch.size() < core::TUN_READ_BATCH) {
        packet = pool.acquire();
        std::optional<std::size_t> more = reader.try_read(packet.read_space());
        if (!more || *more == 0) break;  // the device is empty (or at its end, which the next read sees)
        packet.commit(*more);
        batch.push_back(std::move(packet));
      }
    } catch (...) {
      // A device that cannot be read has ended the data plane: the run
      // ends with this error.
      Error failure = current_error();
      KLOG_WARN(TARGET, fmt::format("TUN read error: {}", failure.message()));
      throw std::move(failure).context("tun read");
    }
    // Each sealed in its buffer by the tunnel, then out to the session in it
    // (or, for anything else the tunnel gives, as that result says).
    for (auto& packet : batch) {
      const WgResult result = encapsulate_in_place(*tunnel, packet);
      if (result.kind == WgResultKind::ToNetwork) {
        co_await wg_to_kelvo.send(std::move(packet));
      } else {
        (void)co_await handle_wg_result(result, writer, wg_to_kelvo, pool);
      }
      co_await let_others_run(served);
    }
    batch.clear();
  }
}

asio::awaitable<void> kelvo_to_tun_pump(DatagramReceiver kelvo_to_wg, SharedTunnel tunnel, SharedTunWriter writer,
                                        DatagramSender wg_to_kelvo) {
  Buffer dst(WG_PACKET_BUFFER);
  core::PacketPool pool;
  std::size_t served = 0;
  for (;;) {
    // The next datagram from the session.
    std::optional<core::PacketBuffer> datagram = co_await kelvo_to_wg.receive();
    if (!datagram) {
      KLOG_INFO(TARGET, "kelvo\u2192TUN pump: kelvo_to_wg channel closed");
      co_return;
    }
    // Opened by the tunnel in its buffer, then to the device or back to the session.
    WgResult result = decapsulate_in_place(*tunnel, *datagram);
    (void)co_await handle_wg_result(result, writer, wg_to_kelvo, pool);
    co_await let_others_run(served);
    // Whatever came of it, hand out what the tunnel queued meanwhile: a
    // handshake response and the peer's first data on a session this end
    // answered both let the packets that waited for a session go.
    for (;;) {
      result = tunnel->decapsulate(std::nullopt, {}, dst);
      if (result.kind == WgResultKind::Done) break;
      (void)co_await handle_wg_result(result, writer, wg_to_kelvo, pool);
    }
  }
}

asio::awaitable<void> wg_timer_task(SharedTunnel tunnel, SharedTunWriter writer, DatagramSender wg_to_kelvo) {
  Buffer dst(WG_PACKET_BUFFER);
  core::PacketPool pool(core::PACKET_DATA_ROOM, core::TIMER_POOL_FREE);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + WG_TIMER_PERIOD;
  for (;;) {
    // Ticks missed while busy are skipped, not made up.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += WG_TIMER_PERIOD;
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + WG_TIMER_PERIOD;
    (void)co_await handle_wg_result(tunnel->update_timers(dst), writer, wg_to_kelvo, pool);
  }
}

}  // namespace kelvo::wg
