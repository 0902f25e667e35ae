// The installer the elevated run starts: the manifest's local installer,
// checked where it lies, or a download from the manifest's sources in turn,
// until one gives a file whose SHA-256 equals the manifest's `sha256`.
//
// A download streams into "<destination>.part" (created new, owner only,
// executable) while its digest is computed; only a file whose digest matched
// is renamed to the destination "kelvoVpn-setup-<version>.exe" in the
// temporary directory. A failing source leaves no part file, is logged (not
// printed) as "download candidate failed", and the next source is tried; the
// last failure is the result. Moving the verified file into place fails for
// good.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "kelvo/updater/manifest.hpp"

namespace kelvo::updater {

// The limit of each request, from connecting to the end of its body.
inline constexpr std::chrono::seconds INSTALLER_REQUEST_LIMIT{600};

std::filesystem::path installer_destination(const UpdateManifest& manifest);

// The path of the verified installer.
std::string prepare_installer(const UpdateManifest& manifest, std::chrono::milliseconds request_limit);

}  // namespace kelvo::updater
