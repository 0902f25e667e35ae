// The relay records: the relay list of the backend's session-init reply and
// that of the configuration file, read by the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kelvo/common/json_read.hpp"
#include "kelvo/common/json_write.hpp"

namespace kelvo::backend {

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

}  // namespace kelvo::backend

namespace kelvo::json {

template <>
struct Enumeration<backend::EndpointTransport> {
  static constexpr std::array variants = {
      Variant<backend::EndpointTransport>{"wss", backend::EndpointTransport::Wss},
      Variant<backend::EndpointTransport>{"grpc", backend::EndpointTransport::Grpc},
  };
};

template <>
struct Record<backend::Endpoint> {
  using T = backend::Endpoint;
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
struct Record<backend::MgmtEndpoint> {
  using T = backend::MgmtEndpoint;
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
struct Record<backend::RelayEntry> {
  using T = backend::RelayEntry;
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

}  // namespace kelvo::json
