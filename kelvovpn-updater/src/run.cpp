/*
 * Runs one update from the command line: updater_main starts run_update on a named worker thread
 * and turns any failure into an "ERROR:" line and exit status 1. run_update validates the
 * arguments, then reads, checks and signature-verifies the manifest. Unelevated, it hands over to
 * an elevated copy of itself through PowerShell's Start-Process with RunAs. When elevated or
 * marked --elevated-child, it prepares the installer, closes the application, runs the installer
 * silently, relaunches the application and deletes the manifest.
 */
#include "kelvo/updater/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/process/process.hpp"
#include "kelvo/process/thread.hpp"
#include "kelvo/process/windows_rules.hpp"
#include "kelvo/updater/acquisition.hpp"
#include "kelvo/updater/console.hpp"
#include "kelvo/updater/manifest.hpp"
#include "kelvo/updater/programs.hpp"
#include "kelvo/updater/release_signature.hpp"

namespace kelvo::updater {

namespace {

// A fault of the program itself rather than a failing step: the worker
// reports it as an internal fault.
struct InternalFault : std::logic_error {
  using std::logic_error::logic_error;
};

constexpr const char* INSTALLER_SWITCHES[] = {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};

// The text inside a single-quoted PowerShell string: PowerShell ends such a
// string at "'" and at each of the typographic single quotes, and takes any
// of them doubled as itself.
std::string powershell_quoted(std::string_view text) {
  // Each quote found is written twice and other text once, so "it's" becomes "it''s". Multi-byte
  // quotes are matched whole, and other bytes are copied one at a time.
  static constexpr std::string_view QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    std::size_t len = 1;
    for (auto q : QUOTES) {
      if (text.starts_with(q)) {
        out += q;
        len = q.size();
        break;
      }
    }
    out += text.substr(0, len);
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace

int updater_main(int argc, char** argv) {
  // A console or pipe that has gone makes writes fail instead of ending the
  // process halfway through an installation.
  std::signal(SIGPIPE, SIG_IGN);
  // argv[0] is left out, and std::min keeps the range empty when argc is 0.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::optional<Error> failure;
  try {
    // An Error is stored in failure. Anything else, such as InternalFault, escapes the worker and
    // comes back as fault.
    std::exception_ptr fault = process::run_on_named_thread(WORKER_THREAD_NAME, WORKER_STACK_SIZE, [&] {
      try {
        run_update(args);
      } catch (const Error& e) {
        failure = e;
      }
    });
    if (fault) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::fprintf(stderr, "thread '%s' failed: %s\n", WORKER_THREAD_NAME.data(), what.c_str());
      // The details go to stderr only; the console and log get this fixed text.
      failure = Error("updater worker thread panicked");
    }
  } catch (const Error& e) {
    failure = e.context("spawn updater worker thread");
  }
  if (!failure) return 0;
  try {
    say("ERROR: " + error_line(*failure));
  } catch (const Error&) {
    // The line is on the console; the status says the rest.
  }
  return 1;
}

void run_update(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Numbering starts at 1 with the first argument after the program name.
    if (!is_utf8(args[i])) throw InternalFault(fmt::format("argument {} is not valid Unicode", i + 1));
  }
  auto manifest_flag = std::find(args.begin(), args.end(), "--manifest");
  if (manifest_flag == args.end()) throw Error("usage: kelvovpn-updater --manifest <path>");
  // The word after the first --manifest is taken as the path, whatever it holds.
  if (manifest_flag + 1 == args.end()) throw Error("--manifest requires a path");
  const std::string& manifest_path = *(manifest_flag + 1);
  const bool elevated_child = std::find(args.begin(), args.end(), "--elevated-child") != args.end();

  say("KelvoVPN updater started");
  say(fmt::format("Manifest: {}", log::outside_text(manifest_path)));
  UpdateManifest manifest = read_manifest(manifest_path);
  check_manifest(manifest);
  say(fmt::format("Preparing update to version {}", log::outside_text(manifest.version)));
  // The signature is checked before elevation, so a manifest that fails it never triggers an
  // administrator request.
  verify_release_signature(manifest);

  if (!elevated_child && !is_admin()) {
    // Hand over to an elevated copy; this process changes nothing.
    say("Requesting administrator permission...");
    relaunch_elevated(manifest_path);
    append_log("relaunched elevated helper; exiting unelevated parent");
    say("Administrator updater launched. This window can close.");
    return;
  }

  // The installer is prepared before the application is closed, so a failed download or check
  // leaves the application running.
  VerifiedInstaller installer = prepare_installer(manifest, InstallerLimits{});
  say("Closing KelvoVPN before installing...");
  stop_running_apps();
  run_installer(std::move(installer));
  relaunch_app(manifest);
  // The manifest is deleted only after a full run; an earlier throw leaves it in place.
  remove_quietly(manifest_path);
  say("Update completed");
}

bool is_admin() {
  // A zero status from cmd counts as administrator rights, and a failure to run it counts as none.
  process::Command cmd{"cmd", process::Lookup::ProgramSearch, {"/d", "/s", "/c", "net session >nul 2>nul"}};
  try {
    return process::run(cmd).code == 0;
  } catch (const Error&) {
    return false;
  }
}

std::string elevation_script(std::string_view exe, std::string_view manifest_path) {
  // The elevated copy splits this text into its arguments by the Windows rules.
  std::string arguments = fmt::format(
      "--manifest {} --elevated-child", process::quote_windows_argument(manifest_path, process::Quoting::Always));
  return fmt::format("Start-Process -FilePath '{}' -ArgumentList '{}' -Verb RunAs", powershell_quoted(exe),
                     powershell_quoted(arguments));
}

void relaunch_elevated(const std::string& manifest_path) {
  std::string exe = with_context("locate updater exe", [] { return process::current_exe().string(); });
  process::Command powershell{"powershell", process::Lookup::ProgramSearch,
                              {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                               elevation_script(exe, manifest_path)}};
  process::Finished finished = with_context("launch elevated updater", [&] { return process::run(powershell); });
  if (finished.code != 0) {
    throw Error(fmt::format("elevation request failed with status {}", exit_status_text(finished.code)));
  }
}

void run_installer(VerifiedInstaller installer) {
  say(fmt::format("Installing {}", log::outside_text(installer.shown())));
  process::Command command{installer.shown(), installer.program(),
                           std::vector<std::string>(std::begin(INSTALLER_SWITCHES), std::end(INSTALLER_SWITCHES))};
  process::Finished finished = with_context("run installer", [&] { return process::run(command); });
  if (finished.code != 0) {
    throw Error(fmt::format("installer failed with status {}", exit_status_text(finished.code)));
  }
  say("Installer finished");
}

std::string exit_status_text(std::uint32_t code) {
  // Codes with the high bit set are shown in hex: 0x80000001 gives "exit code: 0x80000001", while
  // 2 gives "exit code: 2".
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

// The result of unlink is ignored, so a file that is already gone is not an error.
void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace kelvo::updater
