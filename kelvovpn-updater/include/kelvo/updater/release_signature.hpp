// The release signature: an Ed25519 signature by the release key over four
// fields of the manifest, one a line, joined by a line feed:
//   platform ("windows" when absent), channel ("stable" when absent),
//   version as written, sha256 trimmed and in lower case.
// The installer's location and `app_exe_path` are not signed; the installer
// is bound to the release through its digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/updater/manifest.hpp"

namespace kelvo::updater {

std::string signed_text(const UpdateManifest& manifest);

// Hexadecimal text (white space around it ignored) to bytes, two digits a
// byte, digits of either case.
std::vector<std::uint8_t> decode_hex(std::string_view text);

// Verifies the manifest's signature with the built-in release key and says
// "Release signature verified"; throws otherwise.
void verify_release_signature(const UpdateManifest& manifest);

}  // namespace kelvo::updater
