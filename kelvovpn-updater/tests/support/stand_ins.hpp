// The outside programs of an updater run as scripts: `cmd`, `powershell`,
// `tasklist` and `taskkill` on PATH, the installer and the desktop
// application. Each records its call as one line "name [arg] [arg]..." in one
// file and answers from a state folder the way the real program does. And a
// run of the updater program in an environment of the test's making.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::updater::testing {

namespace fs = std::filesystem;

class StandIns {
 public:
  explicit StandIns(const fs::path& root);

  // `cmd /d /s /c "net session >nul 2>nul"` succeeds.
  void set_admin(bool admin);
  // `tasklist` lists the image until `taskkill` ends it.
  void set_running(std::string_view image);
  // The polite `taskkill` leaves the image running; the forced one ends it.
  void set_ignores_polite_stop(std::string_view image);
  // The elevation request's answer: 0 accepted, else declined.
  void set_elevation_status(int code);
  void set_installer_status(int code);
  // The installer leaves the desktop application running.
  void set_installer_starts_app(bool starts);
  // From the first `tasklist` call on, which the stop step makes, another
  // installer stands at `installer`: written over it in place, or renamed
  // over it. When started it records itself as "swapped-installer".
  void swap_installer_during_stop(const fs::path& installer, bool in_place);
  // At the first `tasklist` call, the account `uid` renames every file in
  // `folder` to "<name>.away" and puts a copy of the other installer at its
  // name.
  void swap_folder_during_stop(const fs::path& folder, unsigned uid);

  // The installer's bytes, the same wherever it is written or served from.
  std::string installer_script() const;
  // The other installer's: it records itself as "swapped-installer" with the
  // user id it runs as.
  std::string swapped_script() const;
  fs::path write_installer(const fs::path& path) const;
  // The desktop application at "<folder>/kelvoVpn/kelvoVpn.exe".
  fs::path install_app(const fs::path& folder) const;

  std::vector<std::string> calls() const;
  // The five arguments `powershell` was given.
  std::vector<std::string> powershell_args() const;
  // The current directory the desktop application was started in and its
  // argument count, once it has written them (it is not waited for).
  std::optional<std::vector<std::string>> app_start() const;

  const fs::path& bin() const { return bin_; }

 private:
  std::string swapped_body() const;
  // The other installer, where the swaps take it from.
  void write_swapped() const;

  fs::path bin_;
  fs::path state_;
  fs::path calls_;
  std::string prelude_;
};

struct UpdaterRun {
  int status;
  std::vector<std::string> out;
  std::string err;
};

// `binary` with `args` in an environment made of `env` alone.
UpdaterRun run_updater(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env);

// What "Start-Process -FilePath '<exe>' -ArgumentList '<args>' -Verb RunAs"
// starts: the program and its arguments split by the Windows rules.
struct ElevatedStart {
  std::string exe;
  std::vector<std::string> args;
};
std::optional<ElevatedStart> parse_elevation_script(std::string_view script);

}  // namespace kelvo::updater::testing
