// The programs around an installation: the desktop programs and the client
// are stopped by image name before it, the desktop application is started
// again after it.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvo/updater/manifest.hpp"

namespace kelvo::updater {

struct Image {
  std::string_view name;
  bool tree;  // its child processes are ended with it
};

// In the order they are stopped.
inline constexpr std::array<Image, 3> IMAGES_TO_STOP = {
    Image{"kelvoVpn.exe", false}, Image{"front-win.exe", true}, Image{"kelvo-cli.exe", true}};
inline constexpr std::string_view APP_IMAGE = "kelvoVpn.exe";

// How long an image may take to end after the polite request, and how often
// it is looked for meanwhile.
inline constexpr std::chrono::seconds STOP_GRACE{20};
inline constexpr std::chrono::milliseconds STOP_POLL{500};

// For each image: "Closing {}...", the polite stop request, a wait of up to
// STOP_GRACE for it to end, then a forced stop if it still runs. Never fails.
void stop_running_apps();

// Whether `tasklist` lists a process of that image (ASCII case ignored).
bool is_process_running(std::string_view image);

// Starts the desktop application unless it runs already: the installation
// under ProgramFiles, else under ProgramW6432, else the manifest's
// `app_exe_path`. Never fails; its lines are best effort.
void relaunch_app(const UpdateManifest& manifest);

// The program, with every link resolved, when it and every folder above it can
// be changed by the administrator alone; nothing otherwise. The elevated
// updater starts a program the manifest names only then: the manifest's
// location fields are not signed.
std::optional<std::filesystem::path> administrator_only_program(const std::filesystem::path& path);

}  // namespace kelvo::updater
