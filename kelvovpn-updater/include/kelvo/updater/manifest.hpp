// The update manifest: which release to install and where its installer is.
//
// Reading: the whole file; a UTF-8 byte-order mark at its start is skipped;
// then one JSON object with the keys below (unknown keys ignored, a key twice
// refused), or the positional form, an array of exactly nine values in field
// order with null for an absent optional value.
//
// The checks, in this order, before anything is downloaded, stopped or
// installed: a version that is not blank, a sha256 of exactly 64 hex digits,
// a valid installer location (the local installer when given, else at least
// one download source), and a signature that is not blank.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelvo/common/json_record.hpp"

namespace kelvo::updater {

struct UpdateManifest {
  std::optional<std::string> installer_path{}; // a local installer: nothing is downloaded
  std::optional<std::string> download_url{};    // the first download source
  std::optional<std::string> download_path{};   // "/...", appended to both built-in bases
  std::optional<std::string> app_exe_path{};    // started after the install when the default location has none
  std::optional<std::string> platform{};        // signed; "windows" when absent
  std::string version{};                        // signed; names the downloaded installer
  std::string sha256{};                         // the installer's digest, hex of either case
  std::optional<std::string> channel{};         // signed; "stable" when absent
  std::optional<std::string> signature{};       // base64 of the Ed25519 signature
  bool operator==(const UpdateManifest&) const = default;
};

// The manifest file at `path`, as given on the command line.
UpdateManifest read_manifest(const std::string& path);

// The manifest in `bytes`: what `read_manifest` does after reading the file.
UpdateManifest parse_manifest(std::span<const std::uint8_t> bytes);

// Throws the error of the first check that fails.
void check_manifest(const UpdateManifest& manifest);

// The download sources in order: the trimmed `download_url`, then each
// built-in base followed by the trimmed `download_path`, a source equal to
// the one before it left out.
std::vector<std::string> download_candidates(const UpdateManifest& manifest);

// An absolute path, of a file name ending in ".exe" (any case), that exists.
void validate_installer_path(std::string_view path);

// The version with every character other than an ASCII letter or digit,
// "-", "." or "_" replaced by one "_".
std::string sanitize_version(std::string_view version);

}  // namespace kelvo::updater

template <>
struct kelvo::json::Record<kelvo::updater::UpdateManifest> {
  using M = kelvo::updater::UpdateManifest;
  static constexpr std::string_view description = "struct UpdateManifest";
  static constexpr bool positional = true;
  static constexpr bool positional_complete = true;
  static constexpr auto fields = std::tuple{
      json::optional("installer_path", &M::installer_path), json::optional("download_url", &M::download_url),
      json::optional("download_path", &M::download_path),   json::optional("app_exe_path", &M::app_exe_path),
      json::optional("platform", &M::platform),             json::required("version", &M::version),
      json::required("sha256", &M::sha256),                 json::optional("channel", &M::channel),
      json::optional("signature", &M::signature)};
};
