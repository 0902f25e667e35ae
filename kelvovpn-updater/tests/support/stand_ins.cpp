#include "stand_ins.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "kelvo/test_support/process.hpp"
#include "kelvo/test_support/windows_command_line.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater::testing {

namespace {

// Each ' becomes '\'' (close, escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string shell_quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The characters PowerShell takes as single quotes.
constexpr std::string_view POWERSHELL_QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

// Returns the byte length of the quote at the start: 1 for ASCII, 3 for the UTF-8 curly forms, or
// 0 if there is none.
std::size_t quote_at(std::string_view s) {
  for (auto q : POWERSHELL_QUOTES) {
    if (s.starts_with(q)) return q.size();
  }
  return 0;
}

// A single-quoted PowerShell string at the start of `s`: its text, and `s`
// moved past it.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::size_t open = quote_at(s);
  if (!open) return std::nullopt;
  s.remove_prefix(open);
  std::string text;
  while (!s.empty()) {
    // Two quotes in a row stand for one literal quote, which keeps the second quote's own form,
    // while a lone quote closes the string. For example, 'it''s' gives it's.
    if (std::size_t q = quote_at(s)) {
      std::size_t next = quote_at(s.substr(q));
      if (!next) {
        s.remove_prefix(q);
        return text;
      }
      text += s.substr(q, next);
      s.remove_prefix(q + next);
    } else {
      text += s.front();
      s.remove_prefix(1);
    }
  }
  // An unclosed string gives nullopt.
  return std::nullopt;
}

}  // namespace

StandIns::StandIns(const fs::path& root) : bin_(root / "bin"), state_(root / "state"), calls_(root / "calls") {
  fs::create_directories(bin_);
  fs::create_directories(state_ / "running");
  fs::create_directories(state_ / "ignores");
  // Emptied, so calls() holds only this instance's calls.
  write_text(calls_, "");
  // For example, record cmd /c x appends "cmd [/c] [x]". The doubled braces are literal braces for
  // fmt.
  prelude_ = fmt::format(
      "STATE={}\n"
      "record() {{ name=$1; shift; line=$name; for a in \"$@\"; do line=\"$line [$a]\"; done;"
      " printf '%s\\n' \"$line\" >> {}; }}\n",
      shell_quoted(state_), shell_quoted(calls_));
  // Administrator or not; with the redirections the tool prints nothing.
  write_script(bin_ / "cmd", prelude_ + "record cmd \"$@\"\n[ -e \"$STATE/admin\" ] && exit 0\nexit 2\n");
  // Stores the arguments NUL-terminated for powershell_args. It exits with elevation-status, which
  // defaults to 0, and on a nonzero status prints a cancellation message.
  write_script(bin_ / "powershell",
               prelude_ +
                   "record powershell \"$@\"\n"
                   "printf '%s\\0' \"$@\" > \"$STATE/powershell-args\"\n"
                   "status=$(cat \"$STATE/elevation-status\" 2>/dev/null || echo 0)\n"
                   "[ \"$status\" = 0 ] || echo 'Start-Process : This command cannot be run due to the error: "
                   "The operation was canceled by the user.' >&2\n"
                   "exit \"$status\"\n");
  // First it performs any pending swap. The file named in swap-into is overwritten in place, or
  // replaced by copy and rename. The folder swap runs once per swap-done, as the given uid; it
  // moves each file to .away and copies swapped in. Then the image is taken from the second
  // argument, after "IMAGENAME eq ", and it prints a task row or the no-tasks message.
  write_script(bin_ / "tasklist",
               prelude_ +
                   "record tasklist \"$@\"\n"
                   "if [ -e \"$STATE/swap-into\" ]; then\n"
                   "  target=$(cat \"$STATE/swap-into\")\n"
                   "  if [ -e \"$STATE/swap-in-place\" ]; then cat \"$STATE/swapped\" > \"$target\";\n"
                   "  else cp \"$STATE/swapped\" \"$target.new\" && mv \"$target.new\" \"$target\"; fi\n"
                   "fi\n"
                   "if [ -e \"$STATE/swap-folder\" ] && [ ! -e \"$STATE/swap-done\" ]; then\n"
                   "  : > \"$STATE/swap-done\"\n"
                   "  uid=$(cat \"$STATE/swap-uid\")\n"
                   "  setpriv --reuid=\"$uid\" --regid=\"$uid\" --clear-groups sh -c '\n"
                   "    for f in \"$1\"/*; do\n"
                   "      [ -f \"$f\" ] && mv -f \"$f\" \"$f.away\" && cp \"$2\" \"$f\" && chmod 755 \"$f\"\n"
                   "    done' swap \"$(cat \"$STATE/swap-folder\")\" \"$STATE/swapped\"\n"
                   "fi\n"
                   "image=${2#IMAGENAME eq }\n"
                   "if [ -e \"$STATE/running/$image\" ]; then\n"
                   "  printf '\\r\\n%-25s %8s %-16s %11s %12s\\r\\n' \"$image\" 4242 Console 1 '25,044 K'\n"
                   "else\n"
                   "  printf 'INFO: No tasks are running which match the specified criteria.\\r\\n'\n"
                   "fi\n");
  // A missing image exits 128. /F always clears the running flag. Without /F, an image listed
  // under ignores keeps running.
  write_script(bin_ / "taskkill",
               prelude_ +
                   "record taskkill \"$@\"\n"
                   "force=; image=\n"
                   "while [ $# -gt 0 ]; do case $1 in /F) force=1;; /IM) shift; image=$1;; esac; shift; done\n"
                   "if [ ! -e \"$STATE/running/$image\" ]; then\n"
                   "  echo \"ERROR: The process \\\"$image\\\" not found.\" >&2; exit 128\n"
                   "fi\n"
                   "if [ -n \"$force\" ]; then\n"
                   "  rm -f \"$STATE/running/$image\"\n"
                   "  echo \"SUCCESS: The process \\\"$image\\\" with PID 4242 has been terminated.\"; exit 0\n"
                   "fi\n"
                   "[ -e \"$STATE/ignores/$image\" ] || rm -f \"$STATE/running/$image\"\n"
                   "echo \"SUCCESS: Sent termination signal to the process \\\"$image\\\" with PID 4242.\"\n");
}

void StandIns::set_admin(bool admin) {
  if (admin) {
    write_text(state_ / "admin", "");
  } else {
    fs::remove(state_ / "admin");
  }
}

// The file name is the image name that tasklist and taskkill look up.
void StandIns::set_running(std::string_view image) { write_text(state_ / "running" / image, ""); }

void StandIns::set_ignores_polite_stop(std::string_view image) { write_text(state_ / "ignores" / image, ""); }

void StandIns::set_elevation_status(int code) { write_text(state_ / "elevation-status", std::to_string(code)); }

void StandIns::set_installer_status(int code) { write_text(state_ / "installer-status", std::to_string(code)); }

void StandIns::set_installer_starts_app(bool starts) {
  if (starts) {
    write_text(state_ / "installer-starts-app", "");
  } else {
    fs::remove(state_ / "installer-starts-app");
  }
}

// The swapped installer records its user id first, so tests can tell which user ran it.
std::string StandIns::swapped_body() const { return prelude_ + "record swapped-installer \"$(id -u)\" \"$@\"\n"; }

void StandIns::write_swapped() const { write_script(state_ / "swapped", swapped_body()); }

void StandIns::swap_installer_during_stop(const fs::path& installer, bool in_place) {
  write_swapped();
  write_text(state_ / "swap-into", installer.string());
  // In place rewrites the existing file, keeping its inode and permissions. Otherwise the swap
  // replaces the directory entry.
  if (in_place) {
    write_text(state_ / "swap-in-place", "");
  } else {
    fs::remove(state_ / "swap-in-place");
  }
}

void StandIns::swap_folder_during_stop(const fs::path& folder, unsigned uid) {
  write_swapped();
  write_text(state_ / "swap-folder", folder.string());
  write_text(state_ / "swap-uid", std::to_string(uid));
  // Clearing swap-done lets the folder swap run again on the next tasklist call.
  fs::remove(state_ / "swap-done");
}

std::string StandIns::swapped_script() const { return "#!/bin/sh\n" + swapped_body(); }

std::string StandIns::installer_script() const {
  return fmt::format(
      "#!/bin/sh\n{}record installer \"$@\"\n"
      "[ -e \"$STATE/installer-starts-app\" ] && : > \"$STATE/running/kelvoVpn.exe\"\n"
      "exit $(cat \"$STATE/installer-status\" 2>/dev/null || echo 0)\n",
      prelude_);
}

fs::path StandIns::write_installer(const fs::path& path) const {
  write_text(path, installer_script());
  // Replaces the permissions with exactly read, write and execute for the owner.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

fs::path StandIns::install_app(const fs::path& folder) const {
  fs::path app = folder / "kelvoVpn" / "kelvoVpn.exe";
  fs::create_directories(app.parent_path());
  // The app writes its working directory and argument count to a temporary file, then renames it,
  // so app_start never reads a half-written file.
  write_script(app, fmt::format("{}{{ pwd; echo $#; }} > \"$STATE/app.tmp\" && mv \"$STATE/app.tmp\" \"$STATE/app\"\n",
                                prelude_));
  return app;
}

std::vector<std::string> StandIns::calls() const { return lines_of(read_text(calls_)); }

std::vector<std::string> StandIns::powershell_args() const {
  std::vector<std::string> args;
  std::string text = read_text(state_ / "powershell-args");
  // Each argument ends in a NUL, so splitting on NUL recovers them, and an empty file gives no
  // arguments.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Polls every 10 ms for up to 20 s, and returns nullopt if the app never starts.
std::optional<std::vector<std::string>> StandIns::app_start() const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(state_ / "app")) {
    if (std::chrono::steady_clock::now() >= limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines_of(read_text(state_ / "app"));
}

UpdaterRun run_updater(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  // env -i clears the environment, so the updater sees only the entries of env.
  std::vector<std::string> argv = {"env", "-i"};
  for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessResult result = test_support::run_process(argv);
  return {result.status, lines_of(result.out), result.err};
}

std::optional<ElevatedStart> parse_elevation_script(std::string_view script) {
  auto expect = [&](std::string_view word) {
    if (!script.starts_with(word)) return false;
    script.remove_prefix(word.size());
    return true;
  };
  // Accepts only "Start-Process -FilePath '<exe>' -ArgumentList '<args>' -Verb RunAs" with nothing
  // after it. The arguments are split by Windows command-line rules.
  if (!expect("Start-Process -FilePath ")) return std::nullopt;
  auto exe = take_quoted(script);
  if (!exe || !expect(" -ArgumentList ")) return std::nullopt;
  auto args = take_quoted(script);
  if (!args || script != " -Verb RunAs") return std::nullopt;
  return ElevatedStart{*exe, test_support::split_windows_command_line(*args)};
}

}  // namespace kelvo::updater::testing
