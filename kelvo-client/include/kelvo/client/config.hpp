// The configuration file and the relay records inside it. The relay records
// come from two sources with the same rules: the configuration file and the
// relay list of the backend's session-init reply.
//
//   auto config = kelvo::json::read<ClientConfigFile>(file_bytes);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kelvo/common/json_read.hpp"
#include "kelvo/common/json_write.hpp"

namespace kelvo::client {

// Paths connect only through Wss endpoints; Grpc endpoints are passed over.
enum class EndpointTransport { Wss, Grpc };

// A relay data endpoint.
struct Endpoint {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  EndpointTransport transport = EndpointTransport::Wss;
  std::optional<std::string> sni;        // URL host and Host header; the address text when absent
  std::optional<std::string> front_sni;  // TLS server name when present
  std::string cert_hash;                 // 64 hex digits: SHA-256 of the leaf certificate
  bool operator==(const Endpoint&) const = default;
};

// A relay management endpoint.
struct MgmtEndpoint {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  std::optional<std::string> sni;  // TLS server name and Host header; the address text when absent
  std::string cert_hash;
  bool operator==(const MgmtEndpoint&) const = default;
};

struct RelayEntry {
  std::string id;
  std::string region;
  std::vector<Endpoint> endpoints;
  std::vector<MgmtEndpoint> mgmt_endpoints;
  std::optional<std::string> camouflage_domain;
  bool operator==(const RelayEntry&) const = default;
};

// A new text "127.0.0.1:1080" on every call.
std::string default_socks5_addr();

struct ClientConfigFile {
  std::string server_public_key;  // 64 hex digits
  std::optional<std::string> user_token;
  std::string desired_region;
  std::vector<RelayEntry> relays;
  std::string socks5_addr = default_socks5_addr();
  std::uint8_t num_paths = 2;
  bool operator==(const ClientConfigFile&) const = default;
};

}  // namespace kelvo::client

namespace kelvo::json {

template <>
struct Enumeration<client::EndpointTransport> {
  static constexpr std::array variants = {
      Variant<client::EndpointTransport>{"wss", client::EndpointTransport::Wss},
      Variant<client::EndpointTransport>{"grpc", client::EndpointTransport::Grpc},
  };
};

template <>
struct Record<client::Endpoint> {
  using T = client::Endpoint;
  static constexpr std::string_view description = "struct Endpoint";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("ip", &T::ip),
      required("port", &T::port),
      required("transport", &T::transport),
      optional("sni", &T::sni),
      optional("front_sni", &T::front_sni),
      required("cert_hash", &T::cert_hash),
  };
};

template <>
struct Record<client::MgmtEndpoint> {
  using T = client::MgmtEndpoint;
  static constexpr std::string_view description = "struct MgmtEndpoint";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("ip", &T::ip),
      required("port", &T::port),
      optional("sni", &T::sni),
      required("cert_hash", &T::cert_hash),
  };
};

template <>
struct Record<client::RelayEntry> {
  using T = client::RelayEntry;
  static constexpr std::string_view description = "struct RelayEntry";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      defaulted("region", &T::region),
      required("endpoints", &T::endpoints),
      defaulted("mgmt_endpoints", &T::mgmt_endpoints),
      optional("camouflage_domain", &T::camouflage_domain),
  };
};

// The configuration file is one JSON object; it has no positional form.
template <>
struct Record<client::ClientConfigFile> {
  using T = client::ClientConfigFile;
  static constexpr std::string_view description = "struct ClientConfigFile";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("server_public_key", &T::server_public_key),
      optional("user_token", &T::user_token),
      required("desired_region", &T::desired_region),
      required("relays", &T::relays),
      defaulted("socks5_addr", &T::socks5_addr),
      defaulted("num_paths", &T::num_paths),
  };
};

}  // namespace kelvo::json
