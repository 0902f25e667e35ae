// The updater program run against the stand-ins, in a folder of the test's
// own: its environment, its manifest, and the lines and calls every run has.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stand_ins.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater::testing {

inline std::string tasklist(std::string_view image) { return fmt::format("tasklist [/FI] [IMAGENAME eq {}] [/NH]", image); }

// The calls of stopping the three images when each ends at the polite request.
inline std::vector<std::string> polite_stops() {
  return {"taskkill [/IM] [kelvoVpn.exe]",  tasklist("kelvoVpn.exe"),  tasklist("kelvoVpn.exe"),
          "taskkill [/IM] [front-win.exe] [/T]", tasklist("front-win.exe"), tasklist("front-win.exe"),
          "taskkill [/IM] [kelvo-cli.exe] [/T]", tasklist("kelvo-cli.exe"), tasklist("kelvo-cli.exe")};
}

inline const std::string INSTALLER_CALL = "installer [/SILENT] [/SUPPRESSMSGBOXES] [/NORESTART] [/CLOSEAPPLICATIONS]";

inline const std::vector<std::string> CLOSING = {"Closing KelvoVPN before installing...", "Closing kelvoVpn.exe...",
                                          "Closing front-win.exe...", "Closing kelvo-cli.exe..."};

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp); }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"PATH", tools.bin().string() + ":/usr/bin:/bin"},
                                            {"LOCALAPPDATA", local.string()},
                                            {"TMPDIR", tmp.string()}};
    e.insert(extra_env.begin(), extra_env.end());
    return e;
  }

  UpdaterRun run(const std::vector<std::string>& args, const std::string& binary = KELVO_UPDATER_TEST_BIN) {
    return run_updater(binary, args, env());
  }

  std::vector<std::string> log() const { return lines_of(read_text(local / "KelvoVPN" / "updater.log")); }

  // A signed manifest for the stand-in installer at `installer`, or for its
  // download from `url`.
  void write_manifest(UpdateManifest m) { write_text(manifest_path, to_json(signed_manifest(std::move(m)))); }
  UpdateManifest local_installer() {
    return {.installer_path = tools.write_installer(dir.path / "kelvoVpn-setup.exe").string(),
            .version = "1.4.0",
            .sha256 = sha256_hex(tools.installer_script())};
  }

  // The start lines every run prints, up to the verified signature.
  std::vector<std::string> checked() const {
    return {"KelvoVPN updater started", "Manifest: " + manifest_path.string(), "Preparing update to version 1.4.0",
            "Release signature verified"};
  }

  TempDir dir;
  StandIns tools{dir.path};
  fs::path local = dir.path / "local";
  fs::path tmp = dir.path / "tmp";
  fs::path manifest_path = dir.path / "update manifest.json";
  std::map<std::string, std::string> extra_env;
};

}  // namespace kelvo::updater::testing
