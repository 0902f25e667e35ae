// Values that belong to the deployment, compiled in from the build settings
// KELVO_RELEASE_PUBLIC_KEY_HEX, KELVO_BACKEND_BASE_URL and
// KELVO_RELEASE_STORAGE_BASE_URL.
#pragma once

#include <string_view>

namespace kelvo::updater {

// The release signing key's Ed25519 public key: 64 lower-case hex digits.
extern const std::string_view RELEASE_PUBLIC_KEY_HEX;
// "https://" and a host name, no "/" at the end.
extern const std::string_view BACKEND_BASE_URL;
extern const std::string_view RELEASE_STORAGE_BASE_URL;

}  // namespace kelvo::updater
