// The installer the elevated run starts: the manifest's local installer, or a
// download from the manifest's sources in turn, until one gives bytes whose
// SHA-256 equals the manifest's `sha256`.
//
// What runs is exactly the bytes whose digest matched, held open from the
// check until the installer has been started from them (the platform's
// `HeldProgram`): another file put at the installer's name after the check is
// never what runs. The local installer is read once, through one descriptor, into
// a copy without a name in the temporary directory while its digest is
// computed; the copy goes with the result. A download streams into
// "<destination>.part" while its digest is computed; only a file whose digest
// matched is renamed to the destination "kelvoVpn-setup-<version>.exe" in the
// temporary directory, which stays. Copy and part file are created new, owner
// only, executable.
//
// An installer larger than the size limit fails: at once when its length is
// known beforehand, else when it passes the limit, so that no more than the
// limit is ever written. A failing source leaves no part file, is logged (not
// printed) as "download candidate failed", and the next source is tried; the
// last failure is the result. Moving the verified file into place fails for
// good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo/process/process.hpp"
#include "kelvo/updater/manifest.hpp"

namespace kelvo::updater {

// The limit of each request, from connecting to the end of its body.
inline constexpr std::chrono::seconds INSTALLER_REQUEST_LIMIT{600};
// Far above any installer: a body or a file without end stops here.
inline constexpr std::uint64_t INSTALLER_SIZE_LIMIT = std::uint64_t{2} << 30;

// What bounds obtaining the installer.
struct InstallerLimits {
  std::chrono::milliseconds request = INSTALLER_REQUEST_LIMIT;
  std::uint64_t size = INSTALLER_SIZE_LIMIT;  // bytes
};

// The verified installer.
class VerifiedInstaller {
 public:
  VerifiedInstaller(std::string shown, process::HeldProgram program);

  // The installer as the user knows it: the manifest's `installer_path` as
  // given, or the destination of the download.
  const std::string& shown() const { return shown_; }
  // The file that holds the verified bytes: the one to start.
  const process::HeldProgram& program() const { return program_; }

 private:
  std::string shown_;
  process::HeldProgram program_;
};

std::filesystem::path installer_destination(const UpdateManifest& manifest);

VerifiedInstaller prepare_installer(const UpdateManifest& manifest, const InstallerLimits& limits);

}  // namespace kelvo::updater
