// The configuration file. Its relays are the backend's relay records, which
// the session-init reply lists by the same rules.
//
//   auto config = kelvo::json::read<ClientConfigFile>(file_bytes);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/backend/relay_records.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/common/json_write.hpp"

namespace kelvo::client {

// The relays a run connects through, from either source.
using backend::Endpoint;
using backend::EndpointTransport;
using backend::MgmtEndpoint;
using backend::RelayEntry;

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
