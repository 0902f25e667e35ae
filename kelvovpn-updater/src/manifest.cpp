/*
 * Loads the update manifest from disk, skips a UTF-8 byte order mark and parses the JSON into an
 * UpdateManifest; check_manifest then enforces the fields the update needs. The installer comes
 * either from a local installer_path, which must be an absolute path to an existing .exe, or from
 * the URLs that download_candidates builds. sanitize_version turns a version into text made only
 * of letters, digits, '-', '.' and '_'.
 */
#include "kelvo/updater/manifest.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/file_read.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/process/windows_rules.hpp"
#include "kelvo/updater/settings.hpp"

namespace kelvo::updater {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

UpdateManifest read_manifest(const std::string& path) {
  std::string bytes =
      with_context(fmt::format("read manifest {}", path), [&] { return read_small_file(path, "manifest"); });
  return parse_manifest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

UpdateManifest parse_manifest(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with(BYTE_ORDER_MARK)) bytes = bytes.subspan(BYTE_ORDER_MARK.size());
  return with_context("parse update manifest", [&] { return json::read<UpdateManifest>(bytes); });
}

void check_manifest(const UpdateManifest& manifest) {
  if (trim_white_space(manifest.version).empty()) throw Error("manifest version is empty");
  // Not trimmed: surrounding spaces make it fail.
  const auto is_hex = [](char c) { return hex_digit_value(c) >= 0; };
  // Exactly 64 hex digits of either case are required, so a 63-digit value or one holding a 'g' is
  // rejected.
  if (manifest.sha256.size() != 64 || !std::all_of(manifest.sha256.begin(), manifest.sha256.end(), is_hex)) {
    throw Error("manifest sha256 is not a 64-char hex digest");
  }
  // An installer_path takes precedence: when it is set, the download fields are not checked here.
  if (manifest.installer_path) {
    validate_installer_path(*manifest.installer_path);
  } else if (download_candidates(manifest).empty()) {
    throw Error("manifest missing installer_path and download_url/download_path");
  }
  if (!manifest.signature || trim_white_space(*manifest.signature).empty()) throw Error("manifest signature is empty");
}

// URLs come in a fixed order: download_url first, then download_path joined to BACKEND_BASE_URL
// and then to RELEASE_STORAGE_BASE_URL. Blank fields are skipped, but a malformed field throws
// even when the other one is usable.
std::vector<std::string> download_candidates(const UpdateManifest& manifest) {
  std::vector<std::string> urls;
  if (manifest.download_url) {
    std::string_view url = trim_white_space(*manifest.download_url);
    if (!url.empty()) {
      if (!url.starts_with("https://") && !url.starts_with("http://")) {
        throw Error("download_url must be an http(s) URL");
      }
      urls.emplace_back(url);
    }
  }
  if (manifest.download_path) {
    std::string_view path = trim_white_space(*manifest.download_path);
    if (!path.empty()) {
      if (!path.starts_with('/')) throw Error("download_path must start with /");
      urls.push_back(fmt::format("{}{}", BACKEND_BASE_URL, path));
      urls.push_back(fmt::format("{}{}", RELEASE_STORAGE_BASE_URL, path));
    }
  }
  // std::unique drops only neighbouring duplicates, such as the two download_path URLs when both
  // base URLs are equal.
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  return urls;
}

void validate_installer_path(std::string_view path) {
  if (!process::path_is_absolute(path, process::HOST_PATH_STYLE)) throw Error("installer_path must be absolute");
  auto extension = process::path_extension(path, process::HOST_PATH_STYLE);
  // The extension is compared case-insensitively, so "Setup.EXE" passes.
  if (!extension || ascii_lowercase(*extension) != "exe") throw Error("installer_path must point to an .exe installer");
  // A file name cannot hold a zero byte; the system would see a shorter path.
  struct stat st {};
  if (path.find('\0') != std::string_view::npos || ::stat(std::string(path).c_str(), &st) != 0) {
    throw Error(fmt::format("installer does not exist: {}", path));
  }
}

std::string sanitize_version(std::string_view version) {
  std::string out;
  out.reserve(version.size());
  // "1.0 β" becomes "1.0__": the space becomes '_', the two-byte β gives one '_' for its lead
  // byte, and its continuation byte is dropped.
  for (char c : version) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out += kept ? c : '_';
  }
  return out;
}

}  // namespace kelvo::updater
