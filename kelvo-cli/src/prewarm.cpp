#include "kelvo/cli/prewarm.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "kelvo/common/clock.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/tun/tun_device.hpp"

namespace kelvo::cli {

namespace {

constexpr const char* TARGET = "kelvo_cli::wg_cmd";

}  // namespace

boost::asio::awaitable<void> cmd_wg_prewarm(std::string wg_tun_name) {
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address_v4;
  const auto start = Clock::now();
  KLOG_INFO(TARGET, "WG-mode prewarm: loading wintun driver via throwaway adapter create...");

  // The same kind of adapter as a `wg` run's.
  tun::TunConfig config;
  // An empty name leaves the name TunConfig has by default.
  if (!wg_tun_name.empty()) config.name = wg_tun_name;
  config.address = Address({10, 250, 250, 1});
  config.netmask = Address({255, 255, 255, 0});
  config.mtu = 1280;
  config.up = true;

  const auto t0 = Clock::now();
  std::optional<tun::TunDevice> device;
  try {
    device.emplace(co_await tun::TunDevice::create(co_await boost::asio::this_coro::executor, config));
  } catch (...) {
    throw current_error().context("prewarm tun creation (need admin / CAP_NET_ADMIN)");
  }
  // ms_since measures from t0, so create_ms counts only the creation, while total_ms below
  // measures from start and includes the setup logging.
  const std::uint64_t create_ms = ms_since(t0);

  std::string name = wg_tun_name;
  try {
    name = device->name();
  } catch (const Error&) {
    // The requested name stands in; the prewarm has done its work either way.
  }
  KLOG_INFO(TARGET, "WG-mode prewarm: driver loaded, adapter created (will be destroyed on exit)",
            log::field("name", name), log::field("create_ms", create_ms),
            log::field("total_ms", ms_since(start)));
  device->release();
}

}  // namespace kelvo::cli
