/*
 * Closes running copies of the application before installation and starts it again afterwards,
 * using the Windows taskkill and tasklist tools. Each image in IMAGES_TO_STOP is first asked to
 * close, polled every STOP_POLL until STOP_GRACE runs out, then killed by force. Relaunch prefers
 * the default install under ProgramFiles or ProgramW6432. It falls back to the manifest's
 * app_exe_path only if every folder from the program up to the root is owned by root and not
 * writable by group or others.
 */
#include "kelvo/updater/programs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/process/process.hpp"
#include "kelvo/updater/console.hpp"

namespace kelvo::updater {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// For the lines whose failure changes nothing in the run.
void say_best_effort(std::string_view message) {
  try {
    say(message);
  } catch (const Error&) {
  }
}

void taskkill(const Image& image, bool force) {
  // Without /F the tool asks the program to close, and /T extends the request to its child
  // processes.
  process::Command command{"taskkill", process::Lookup::ProgramSearch};
  if (force) command.args.push_back("/F");
  command.args.insert(command.args.end(), {"/IM", std::string(image.name)});
  if (image.tree) command.args.push_back("/T");
  command.output = process::Output::Discard;
  command.error = process::Stream::Discard;
  try {
    process::run(command);
  } catch (const Error&) {
    // Whether the request went out shows in the test that follows.
  }
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  const std::string& text = path.native();
  // A path holding a zero byte is treated as missing, since stat would see only the part before
  // it.
  return text.find('\0') == std::string::npos && ::stat(text.c_str(), &st) == 0;
}

// The default installation under the folder that `variable` names.
std::optional<fs::path> installed_app(const char* variable) {
  const char* base = std::getenv(variable);
  if (!base || !is_utf8(std::string_view(base))) return std::nullopt;
  fs::path app = fs::path(base) / "kelvoVpn" / "kelvoVpn.exe";
  if (!file_exists(app)) return std::nullopt;
  return app;
}

}  // namespace

void stop_running_apps() {
  for (const Image& image : IMAGES_TO_STOP) {
    say_best_effort(fmt::format("Closing {}...", image.name));
    const auto deadline = Clock::now() + STOP_GRACE;
    taskkill(image, false);
    while (is_process_running(image.name) && Clock::now() < deadline) std::this_thread::sleep_for(STOP_POLL);
    if (is_process_running(image.name)) taskkill(image, true);
  }
}

bool is_process_running(std::string_view image) {
  process::Command command{"tasklist", process::Lookup::ProgramSearch,
                           {"/FI", fmt::format("IMAGENAME eq {}", image), "/NH"}};
  command.input = process::Stream::Discard;
  command.output = process::Output::Capture;
  command.error = process::Stream::Discard;
  process::Finished finished;
  try {
    finished = process::run(command);
  } catch (const Error&) {
    // A tasklist that cannot run counts as not running, so stopping moves on and relaunch is
    // attempted.
    return false;
  }
  // With no match the tool prints a line that does not hold the name.
  return ascii_lowercase(utf8_lossy(finished.output)).find(ascii_lowercase(image)) != std::string::npos;
}

std::optional<fs::path> administrator_only_program(const fs::path& path) {
  std::error_code ec;
  // The path is resolved through links first, so the checks below apply to the file that would
  // actually run, and that resolved path is what gets launched.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Whoever can change a folder above the program can put another one in its place.
  for (fs::path p = real;; p = p.parent_path()) {
    // lstat judges each ancestor itself. The walk ends at the root, whose parent_path is itself.
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::nullopt;
    }
    if (p == p.parent_path()) return real;
  }
}

void relaunch_app(const UpdateManifest& manifest) {
  if (is_process_running(APP_IMAGE)) {
    say_best_effort("KelvoVPN is already running; skipping relaunch");
    return;
  }
  // The default install wins; app_exe_path is used only when neither folder holds the program.
  std::optional<fs::path> app = installed_app("ProgramFiles");
  if (!app) app = installed_app("ProgramW6432");
  fs::path program;
  if (app) {
    program = *app;
  } else {
    if (!manifest.app_exe_path) return;
    const std::string& named = *manifest.app_exe_path;
    if (!file_exists(named)) {
      say_best_effort(fmt::format("Skip relaunch; app missing: {}", log::outside_text(named)));
      return;
    }
    std::optional<fs::path> checked = administrator_only_program(named);
    if (!checked) {
      say_best_effort(fmt::format("Skip relaunch; app not in a protected location: {}", log::outside_text(named)));
      return;
    }
    // app keeps the name as given for the message, while program is the resolved path that is
    // started.
    app = named;
    program = *checked;
  }
  say_best_effort(fmt::format("Starting KelvoVPN {}", log::outside_text(app->string())));
  process::Command command{program.string(), process::Lookup::Path};
  command.input = process::Stream::Discard;
  command.output = process::Output::Discard;
  command.error = process::Stream::Discard;
  if (program.has_parent_path()) command.current_dir = program.parent_path();
  try {
    process::spawn_detached(command);
  } catch (const Error&) {
    // The installation is done; the user can start the application.
  }
}

}  // namespace kelvo::updater
