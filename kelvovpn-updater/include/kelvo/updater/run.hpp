// kelvovpn-updater: reinstalls the product from a signed update manifest.
//
//   kelvovpn-updater --manifest <path> [--elevated-child]
//
// Every run reads and checks the manifest and verifies its release signature.
// A run without administrator rights (and without --elevated-child) asks for
// them by starting an elevated copy of itself with --elevated-child, and ends.
// The elevated run obtains and verifies the installer, stops the desktop
// programs and the client, runs the installer silently, starts the desktop
// application again and deletes the manifest. Status 0 when the run succeeds
// (the hand-over included); on any failure "ERROR: " with the error and its
// causes, and status 1. Nothing is undone after a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/updater/acquisition.hpp"

namespace kelvo::updater {

inline constexpr std::string_view WORKER_THREAD_NAME = "kelvovpn-updater-main";
inline constexpr std::size_t WORKER_STACK_SIZE = 8 * 1024 * 1024;

// The program: runs `run_update` on the worker thread and turns its outcome
// into the exit status and the final error line.
int updater_main(int argc, char** argv);

// The whole run, given the arguments after the program name.
void run_update(std::span<const std::string> args);

// Whether this process has administrator rights: `cmd` can list the server
// sessions only then.
bool is_admin();

// The PowerShell text that starts `exe` elevated with "--manifest", the
// manifest path and "--elevated-child" as its three arguments.
std::string elevation_script(std::string_view exe, std::string_view manifest_path);

// Asks for the elevated copy through `powershell` and waits for the request
// to be answered (not for the copy).
void relaunch_elevated(const std::string& manifest_path);

// Runs the installer silently from its held file and waits for it; a code
// other than 0 fails. A copy without a name goes once it has run.
void run_installer(VerifiedInstaller installer);

// "exit code: N", in hexadecimal ("0x...") when the code's highest bit is set.
std::string exit_status_text(std::uint32_t code);

// Deletes the file; every failure is ignored.
void remove_quietly(const std::string& path);

}  // namespace kelvo::updater
