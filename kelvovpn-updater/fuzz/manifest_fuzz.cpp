// Feeds arbitrary bytes to the manifest reader and everything that judges a
// manifest before the installer is touched. A manifest either fails with an
// error or reads back the same after writing; whatever passes the checks
// satisfies them; the download sources are http(s) URLs with no neighbour
// twice; the file-name form of the version keeps one safe character for each
// of its characters; and the placeholder release key accepts no signature.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "kelvo/common/error.hpp"
#include "kelvo/common/json_write.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/updater/manifest.hpp"
#include "kelvo/updater/release_signature.hpp"

namespace {

using kelvo::updater::UpdateManifest;

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void judge(const UpdateManifest& m) {
  std::string json = kelvo::json::to_json(m);
  require(kelvo::updater::parse_manifest(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())) ==
          m);

  try {
    auto urls = kelvo::updater::download_candidates(m);
    for (std::size_t i = 0; i < urls.size(); ++i) {
      require(urls[i].starts_with("https://") || urls[i].starts_with("http://"));
      require(i == 0 || urls[i] != urls[i - 1]);
    }
  } catch (const kelvo::Error&) {
  }

  std::string safe = kelvo::updater::sanitize_version(m.version);
  require(safe.size() == characters(m.version));
  for (char c : safe) {
    require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_');
  }

  try {
    kelvo::updater::check_manifest(m);
    require(!kelvo::trim_white_space(m.version).empty() && m.sha256.size() == 64 && m.signature &&
            !kelvo::trim_white_space(*m.signature).empty());
  } catch (const kelvo::Error&) {
  }

  try {
    kelvo::updater::verify_release_signature(m);
    std::abort();
  } catch (const kelvo::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UpdateManifest manifest;
  try {
    manifest = kelvo::updater::parse_manifest(std::span(data, size));
  } catch (const kelvo::Error&) {
    return 0;
  }
  judge(manifest);
  return 0;
}
