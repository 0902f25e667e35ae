/*
 * Exposes three build-time macro values as string views: a hex release public key, the backend
 * base URL and the release storage base URL.
 */
#include "kelvo/updater/settings.hpp"

namespace kelvo::updater {

const std::string_view RELEASE_PUBLIC_KEY_HEX = KELVO_RELEASE_PUBLIC_KEY_HEX;
const std::string_view BACKEND_BASE_URL = KELVO_BACKEND_BASE_URL;
const std::string_view RELEASE_STORAGE_BASE_URL = KELVO_RELEASE_STORAGE_BASE_URL;

}  // namespace kelvo::updater
