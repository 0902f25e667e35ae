// `killswitch`: filters that block every new outbound connection except to
// the relays, to the local network and through the tunnel interface.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/cli/cli.hpp"

namespace kelvo::cli {

void run_killswitch(KillswitchCmd cmd);

namespace killswitch_cmd {

// One IPv4 permit row: an address as written and a prefix length 0-32.
struct LanCidr {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix = 0;
  bool operator==(const LanCidr&) const = default;
};

inline constexpr std::array<LanCidr, 7> LAN_PERMIT_CIDRS = {{
    {{127, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16},
    {{169, 254, 0, 0}, 16},
    {{224, 0, 0, 0}, 4},
    {{255, 255, 255, 255}, 32},
}};

// Each text trimmed and read as an IPv4 address; the first that is not one
// fails with "invalid relay IP `TEXT`".
std::vector<boost::asio::ip::address_v4> parse_relay_ips(const std::vector<std::string>& texts);
// One --extra-lan-cidr text, "ADDRESS/PREFIX" once trimmed.
LanCidr parse_extra_lan_cidr(const std::string& text);

// The argument checks come before any engine call.
void killswitch_enable(const EnableArgs& args);
void killswitch_status();
void killswitch_disable();

}  // namespace killswitch_cmd
}  // namespace kelvo::cli
