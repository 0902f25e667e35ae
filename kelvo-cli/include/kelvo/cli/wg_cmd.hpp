#pragma once

#include <boost/asio/awaitable.hpp>

#include "kelvo/cli/cli.hpp"

namespace kelvo::cli {
// Runs the client in WireGuard layer-3 mode until Ctrl-C or the data plane ends.
boost::asio::awaitable<void> cmd_wg(WgArgs args);
}  // namespace kelvo::cli
