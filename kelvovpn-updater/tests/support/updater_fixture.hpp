// What the updater's tests share: a folder of their own, files, digests,
// manifests signed with the test build's release key, and the environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/updater/manifest.hpp"

namespace kelvo::updater::testing {

namespace fs = std::filesystem;

// A fresh folder named after the running test, removed afterwards.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, std::string_view text);
// A shell script, executable.
void write_script(const fs::path& path, std::string_view body);
std::vector<std::string> lines_of(std::string_view text);

// The chain of the error `f` throws; empty when it returns.
std::vector<std::string> failure_of(const auto& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}

std::string sha256_hex(std::string_view bytes);
std::string base64(std::span<const std::uint8_t> bytes);

// The manifest with the signature the test release key gives its signed text.
UpdateManifest signed_manifest(UpdateManifest manifest);
// The base64 Ed25519 signature of `text` by the test release key, or by a key
// made for the call when `other_key`.
std::string sign(std::string_view text, bool other_key = false);
std::string to_json(const UpdateManifest& manifest);

// Sets (a value) or removes (none) environment variables for the life of the
// object; everything an updater run reads is removed unless given.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kelvo::updater::testing
