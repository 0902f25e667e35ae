#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kelvo::cli {
// Creates and drops a throwaway TUN adapter so the driver is loaded early.
boost::asio::awaitable<void> cmd_wg_prewarm(std::string wg_tun_name);
}  // namespace kelvo::cli
