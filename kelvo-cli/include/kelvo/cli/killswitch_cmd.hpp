// `killswitch`: its arguments read into the kill switch's settings, its
// log events around the filter set's transaction, and its summary lines.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <string>
#include <vector>

#include "kelvo/cli/cli.hpp"
#include "kelvo/firewall/killswitch.hpp"

namespace kelvo::cli {

void run_killswitch(KillswitchCmd cmd);

namespace killswitch_cmd {

using firewall::LanCidr;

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
