// The record the server sends on the credentials stream of a wg run.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "kelvo/common/json_read.hpp"
#include "kelvo/common/json_write.hpp"

namespace kelvo::client {

// The server-minted WireGuard parameters, sent on the credentials stream.
struct WgCredentialsPayload {
  std::string server_pub;   // base64 of 32 bytes
  std::string client_priv;  // base64 of 32 bytes
  boost::asio::ip::address_v4 client_ip;
  std::uint16_t mtu = 0;
  bool operator==(const WgCredentialsPayload&) const = default;
};

}  // namespace kelvo::client

namespace kelvo::json {

template <>
struct Record<client::WgCredentialsPayload> {
  using T = client::WgCredentialsPayload;
  static constexpr std::string_view description = "struct WgCredentialsPayload";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("server_pub", &T::server_pub),
      required("client_priv", &T::client_priv),
      required("client_ip", &T::client_ip),
      required("mtu", &T::mtu),
  };
};

}  // namespace kelvo::json
