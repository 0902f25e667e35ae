// The wg subcommand: the configuration and options turned into one
// WireGuard-mode run, raced against Ctrl-C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <csignal>

#include "kelvo/cli/cli.hpp"

namespace kelvo::cli {

namespace asio = boost::asio;

// Runs the client in WireGuard layer-3 mode until Ctrl-C or the data plane ends.
asio::awaitable<void> cmd_wg(WgArgs args);

// Waits on the run and on Ctrl-C (the signal `ctrl_c`) at once; the first to
// complete decides. Without a Ctrl-C listener the run alone is waited for.
asio::awaitable<void> wait_wg_or_ctrl_c(asio::awaitable<void> run, int ctrl_c = SIGINT);

}  // namespace kelvo::cli
