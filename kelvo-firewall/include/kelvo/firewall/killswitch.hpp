// The kill switch's filter set: every outbound connection blocked except to
// the relays, to the local network and through the tunnel interface.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/firewall/filter_set.hpp"

namespace kelvo::firewall {

extern const wfp::Identities KILLSWITCH_IDENTITIES;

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

// The two permits of the tunnel interface, IPv4 then IPv6: `interface` is
// its local-interface condition, `alias` the name they are shown with.
std::vector<FilterSpec> tunnel_permits(const std::string& alias, const wfp::Condition& interface);

// The rest of the set, in order: a permit per relay, one LAN permit whose
// alternatives are the rows of `permit_list` in order, and the blocks of
// every other IPv4 and then IPv6 connection.
std::vector<FilterSpec> killswitch_filters(std::span<const boost::asio::ip::address_v4> relays,
                                           std::span<const LanCidr> permit_list);

struct KillswitchSettings {
  std::vector<boost::asio::ip::address_v4> relays;
  std::optional<std::string> tun_interface;  // an interface alias
  std::vector<LanCidr> permit_list;          // LAN_PERMIT_CIDRS and any more rows
};

// In one committed transaction: the filters of an earlier run deleted, the
// tunnel permits when `tun_interface` is given and resolves (a warning when
// it does not), then killswitch_filters. Its events are logged under
// `log_target`; the first failing step ends it with nothing changed.
void enable_killswitch(const KillswitchSettings& settings, std::string_view log_target);

// The number of the kill switch's filters installed.
std::size_t killswitch_filter_count();

// Deletes every filter of the kill switch's; the number found.
std::size_t disable_killswitch(std::string_view log_target);

}  // namespace kelvo::firewall
