// The JSON records exchanged with the backend.
//
// Request bodies are written with kelvo::json::to_json (compact, keys in
// declaration order, absent optional fields left out); replies are read with
// kelvo::json::read, which gives the record or one error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/backend/relay_records.hpp"

namespace kelvo::backend {

// Body of POST /v2/session/init.
struct SessionInitRequest {
  std::string_view target_server_region;
};

struct TargetServerWire {
  std::string public_key;  // 64 hex digits; empty keeps the configured key
  bool operator==(const TargetServerWire&) const = default;
};

// Reply of /v2/session/init.
struct SessionInitWire {
  TargetServerWire target_server;
  std::vector<RelayEntry> relays;  // empty keeps the configured relays
  bool operator==(const SessionInitWire&) const = default;
};

// Body of POST /v2/auth/refresh-token.
struct RefreshTokenRequest {
  std::string_view token;
};

// Reply of /v2/auth/refresh-token.
struct IssuedToken {
  std::string token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string user_id;
  std::string region;
  bool operator==(const IssuedToken&) const = default;
};

// Body of POST /v2/relays/burn-report.
struct BurnReportRequest {
  std::string_view token;
  std::string_view relay_id;
  std::optional<std::string_view> reason;
};

// Reply of /v2/relays/burn-report.
struct BurnReportResult {
  bool counted = false;
  std::uint64_t burn_count = 0;
  bool retired = false;
  bool operator==(const BurnReportResult&) const = default;
};

}  // namespace kelvo::backend

namespace kelvo::json {

template <>
struct Record<backend::SessionInitRequest> {
  using T = backend::SessionInitRequest;
  static constexpr auto fields = std::tuple{required("target_server_region", &T::target_server_region)};
};

template <>
struct Record<backend::TargetServerWire> {
  using T = backend::TargetServerWire;
  static constexpr std::string_view description = "struct TargetServerWire";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{required("public_key", &T::public_key)};
};

template <>
struct Record<backend::SessionInitWire> {
  using T = backend::SessionInitWire;
  static constexpr std::string_view description = "struct SessionInitWire";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("target_server", &T::target_server),
      required("relays", &T::relays),
  };
};

template <>
struct Record<backend::RefreshTokenRequest> {
  using T = backend::RefreshTokenRequest;
  static constexpr auto fields = std::tuple{required("token", &T::token)};
};

template <>
struct Record<backend::IssuedToken> {
  using T = backend::IssuedToken;
  static constexpr std::string_view description = "struct IssuedToken";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("token", &T::token),
      required("expires_at", &T::expires_at),
      required("user_id", &T::user_id),
      required("region", &T::region),
  };
};

template <>
struct Record<backend::BurnReportRequest> {
  using T = backend::BurnReportRequest;
  static constexpr auto fields = std::tuple{
      required("token", &T::token),
      required("relay_id", &T::relay_id),
      optional("reason", &T::reason),
  };
};

template <>
struct Record<backend::BurnReportResult> {
  using T = backend::BurnReportResult;
  static constexpr std::string_view description = "struct BurnReportResult";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      required("counted", &T::counted),
      required("burn_count", &T::burn_count),
      required("retired", &T::retired),
  };
};

}  // namespace kelvo::json
