// The wg subcommand: the run from configuration to packets flowing between
// the TUN device and the relay session, and the three pumps that carry them.
//
// Rules of the pumps:
// - The tunnel, the TUN reading half and the TUN writing half each sit behind
//   their own asynchronous lock. The tunnel lock is held for exactly one
//   tunnel call and released before its result is acted on; the writer lock
//   for one whole-packet write; the reader lock across the wait for the next
//   packet, by the TUN reader pump only. No pump ever holds two locks.
// - Datagrams for the relay side, from every pump, meet in wg_to_kelvo.
// - Errors of tunnel calls and TUN writes are dropped; the pumps go on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/cli/cli.hpp"
#include "kelvo/client/backend_records.hpp"
#include "kelvo/client/config.hpp"
#include "kelvo/client/connection.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/tun/tun_device.hpp"
#include "kelvo/wireguard/tunnel.hpp"

namespace kelvo::cli {

namespace asio = boost::asio;

inline constexpr std::size_t WG_PACKET_BUFFER = 65536;
inline constexpr std::chrono::seconds WG_TIMER_PERIOD{1};
inline constexpr std::chrono::seconds WG_PERSISTENT_KEEPALIVE{25};

// Runs the client in WireGuard layer-3 mode until Ctrl-C or the data plane ends.
asio::awaitable<void> cmd_wg(WgArgs args);

// Waits on the run and on Ctrl-C (the signal `ctrl_c`) at once; the first to
// complete decides. Without a Ctrl-C listener the run alone is waited for.
asio::awaitable<void> wait_wg_or_ctrl_c(asio::awaitable<void> run, int ctrl_c = SIGINT);

// One WireGuard-mode run: session, credentials, tunnel, TUN device, pumps.
// Returns once the first pump ends; a pump that failed fails the run with
// its error.
asio::awaitable<void> run_wg_mode(client::ConnectionConfig config, std::vector<client::RelayEntry> relays,
                                  std::string tun_name, std::chrono::seconds creds_timeout);

// A value behind an asynchronous lock: one holder at a time; the others wait
// without holding a thread.
template <class T>
class Locked {
 public:
  Locked(const asio::any_io_executor& ex, T value) : slot_(ex, 1), value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(Locked* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->slot_.try_receive([](boost::system::error_code) {});
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Locked* owner_;
  };

  asio::awaitable<Guard> lock() {
    if (!slot_.try_send(boost::system::error_code{}))
      co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Full while held: the one slot is the lock.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  T value_;
};

using SharedTunnel = std::shared_ptr<Locked<std::unique_ptr<wireguard::WgTunnel>>>;
using SharedTunReader = std::shared_ptr<Locked<tun::TunReadHalf>>;
using SharedTunWriter = std::shared_ptr<Locked<tun::TunWriteHalf>>;
using DatagramSender = client::Sender<std::vector<std::uint8_t>>;
using DatagramReceiver = client::Receiver<std::vector<std::uint8_t>>;

// The run's tunnel from the server-minted keys (standard base64 of 32 bytes
// each), behind its lock. Throws Error.
SharedTunnel tunnel_from_credentials(const client::WgCredentialsPayload& creds);

// Acts on what one tunnel call gave: datagrams go to wg_to_kelvo, packets to
// the TUN device. The error, if any, is for the caller to drop.
asio::awaitable<std::optional<Error>> handle_wg_result(wireguard::WgResult result, const SharedTunWriter& writer,
                                                       const DatagramSender& wg_to_kelvo);

// Ends at end of data, or at the first TUN read error with that error.
asio::awaitable<void> tun_to_kelvo_pump(SharedTunReader reader, SharedTunnel tunnel, SharedTunWriter writer,
                                        DatagramSender wg_to_kelvo);
// Ends when kelvo_to_wg closes.
asio::awaitable<void> kelvo_to_tun_pump(DatagramReceiver kelvo_to_wg, SharedTunnel tunnel, SharedTunWriter writer,
                                        DatagramSender wg_to_kelvo);
// Never ends by itself.
asio::awaitable<void> wg_timer_task(SharedTunnel tunnel, SharedTunWriter writer, DatagramSender wg_to_kelvo);

}  // namespace kelvo::cli
