// One WireGuard-mode run: the relay session, the server-minted credentials,
// the tunnel, the TUN device and the three pumps.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "kelvo/client/backend_records.hpp"
#include "kelvo/client/config.hpp"
#include "kelvo/client/connection.hpp"
#include "kelvo/wg/pumps.hpp"

namespace kelvo::wg {

inline constexpr std::chrono::seconds WG_PERSISTENT_KEEPALIVE{25};

// Session, credentials, tunnel, TUN device, pumps; returns once the first
// pump ends.
asio::awaitable<void> run_wg_mode(client::ConnectionConfig config, std::vector<client::RelayEntry> relays,
                                  std::string tun_name, std::chrono::seconds creds_timeout);

// The run's tunnel from the server-minted keys (standard base64 of 32 bytes
// each), behind its lock. Throws Error.
SharedTunnel tunnel_from_credentials(const client::WgCredentialsPayload& creds);

}  // namespace kelvo::wg
