// The updater program as its caller sees it: the test build (with the test
// release key) run against stand-ins for the programs it starts.
#include "kelvo/updater/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "installer_server.hpp"
#include "kelvo/common/file_read.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "kelvo/updater/release_signature.hpp"
#include "stand_ins.hpp"
#include "updater_fixture.hpp"
#include "updater_program.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;

// The first console line of every run that starts normally.
const std::vector<std::string> START = {"KelvoVPN updater started"};

// The whole update as the desktop application starts it, without
// administrator rights: the hand-over, then the elevated copy that the
// elevation request starts, with a local and with a downloaded installer.
class WholeUpdate : public UpdaterProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeUpdate, HandOverThenElevatedRun) {
  // The parameter picks the installer source: false keeps the local file from local_installer, and
  // true deletes that file and downloads from the local server instead.
  const bool download = GetParam();
  InstallerServer server;
  server.route("/releases/kelvoVpn-setup.exe", serve_file(tools.installer_script()));
  UpdateManifest m = local_installer();
  if (download) {
    fs::remove(*m.installer_path);
    m.installer_path.reset();
    m.download_url = server.url("/releases/kelvoVpn-setup.exe");
  }
  write_manifest(m);
  tools.set_running("kelvoVpn.exe");
  tools.set_running("kelvo-cli.exe");
  const fs::path app = tools.install_app(dir.path / "Program Files");
  // ProgramFiles points at the folder install_app filled, which is where the elevated run later
  // finds the application it starts.
  extra_env["ProgramFiles"] = (dir.path / "Program Files").string();

  // The run without rights checks everything, hands over and changes nothing.
  UpdaterRun parent = run({"--manifest", manifest_path.string()});
  // The parent prints the shared check lines, then the elevation request. Its log holds one extra
  // line, just before the last console line, recording the hand-over.
  const std::vector<std::string> parent_lines = concat(
      {checked(), {"Requesting administrator permission...", "Administrator updater launched. This window can close."}});
  EXPECT_EQ(parent.out, parent_lines);
  EXPECT_EQ(parent.err, "");
  EXPECT_EQ(parent.status, 0);
  std::vector<std::string> parent_log = parent_lines;
  parent_log.insert(parent_log.end() - 1, "relaunched elevated helper; exiting unelevated parent");
  EXPECT_EQ(log(), parent_log);
  // The first recorded call is the administrator probe through cmd, which finds no rights here.
  // Elevation then goes through powershell -Command, with the script as the fifth argument.
  std::vector<std::string> args = tools.powershell_args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "cmd [/d] [/s] [/c] [net session >nul 2>nul]",
                               fmt::format("powershell [-NoProfile] [-ExecutionPolicy] [Bypass] [-Command] [{}]",
                                           args[4])}));
  // The script must start this same binary by its canonical path, with the original arguments and
  // --elevated-child appended.
  auto elevated = parse_elevation_script(args[4]);
  ASSERT_TRUE(elevated) << args[4];
  EXPECT_EQ(elevated->exe, fs::canonical(KELVO_UPDATER_TEST_BIN).string());
  EXPECT_EQ(elevated->args, (std::vector<std::string>{"--manifest", manifest_path.string(), "--elevated-child"}));
  EXPECT_EQ(server.targets(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(manifest_path));

  // What the elevation request starts.
  UpdaterRun child = run(elevated->args, elevated->exe);
  // A downloaded installer is saved in the temporary folder under a name built from the version,
  // here 1.4.0.
  const std::string installer =
      download ? (tmp / "kelvoVpn-setup-1.4.0.exe").string() : *m.installer_path;
  const std::vector<std::string> obtained =
      download ? std::vector<std::string>{"Downloading installer from " + *m.download_url,
                                          "Verifying installer checksum...",
                                          "Installer downloaded and verified (0.0 MB)"}
               : std::vector<std::string>{"Installer sha256 verified"};
  const std::vector<std::string> child_lines =
      concat({checked(), obtained, CLOSING,
              {"Installing " + installer, "Installer finished", "Starting KelvoVPN " + app.string(),
               "Update completed"}});
  EXPECT_EQ(child.out, child_lines);
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.status, 0);
  // The child appends to the same log, so the log holds the parent's lines followed by the
  // child's.
  EXPECT_EQ(log(), concat({parent_log, child_lines}));
  // Calls accumulate across both runs: the parent's probe and elevation, then the child's stops,
  // the installer, and a check whether the application is already running.
  EXPECT_EQ(tools.calls(), concat({{"cmd [/d] [/s] [/c] [net session >nul 2>nul]",
                                    fmt::format("powershell [-NoProfile] [-ExecutionPolicy] [Bypass] [-Command] [{}]",
                                                args[4])},
                                   polite_stops(),
                                   {INSTALLER_CALL, tasklist("kelvoVpn.exe")}}));
  EXPECT_EQ(server.targets(), download ? std::vector<std::string>{"/releases/kelvoVpn-setup.exe"}
                                       : std::vector<std::string>{});
  // Started in its own folder, without arguments.
  EXPECT_EQ(tools.app_start(), (std::vector<std::string>{app.parent_path().string(), "0"}));
  // A completed update deletes the manifest.
  EXPECT_FALSE(fs::exists(manifest_path));
  EXPECT_EQ(fs::exists(installer), true);  // nothing removes the installer
}

// The name generator labels the two instances Local and Downloaded.
INSTANTIATE_TEST_SUITE_P(Installer, WholeUpdate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Downloaded" : "Local"; });

// Consecutive equal calls as one: how often an image is looked for while it
// is given time to end depends on the machine.
std::vector<std::string> collapsed(std::vector<std::string> calls) {
  // std::unique drops only adjacent duplicates, so repeated tasklist polls fold into one while the
  // order of distinct calls is kept.
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

// Started with administrator rights: one process does everything; an image
// that ignores the polite request is stopped by force after its grace time.
TEST_F(UpdaterProgram, AnAdministratorRunsEverythingInOneProcess) {
  UpdateManifest m = local_installer();
  m.app_exe_path = "/usr/bin/true";  // the administrator's alone
  write_manifest(m);
  // A probe that succeeds keeps the whole run in this process, with no powershell call.
  tools.set_admin(true);
  tools.set_running("kelvo-cli.exe");
  // kelvo-cli.exe keeps running after the polite taskkill, so tasklist is polled at least twice
  // before the forced stop.
  tools.set_ignores_polite_stop("kelvo-cli.exe");
  UpdaterRun r = run({"--manifest", manifest_path.string()});
  const std::vector<std::string> lines =
      concat({checked(), {"Installer sha256 verified"}, CLOSING,
              {"Installing " + *m.installer_path, "Installer finished", "Starting KelvoVPN /usr/bin/true",
               "Update completed"}});
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(log(), lines);
  const std::vector<std::string> calls = tools.calls();
  EXPECT_GE(std::count(calls.begin(), calls.end(), tasklist("kelvo-cli.exe")), 2);
  // Each image is asked to stop and then polled. front-win.exe and kelvo-cli.exe are stopped with
  // /T and kelvoVpn.exe without it. Only the image that ignored the request gets /F.
  EXPECT_EQ(collapsed(calls),
            (std::vector<std::string>{"cmd [/d] [/s] [/c] [net session >nul 2>nul]", "taskkill [/IM] [kelvoVpn.exe]",
                                      tasklist("kelvoVpn.exe"), "taskkill [/IM] [front-win.exe] [/T]",
                                      tasklist("front-win.exe"), "taskkill [/IM] [kelvo-cli.exe] [/T]",
                                      tasklist("kelvo-cli.exe"), "taskkill [/F] [/IM] [kelvo-cli.exe] [/T]",
                                      INSTALLER_CALL, tasklist("kelvoVpn.exe")}));
}

// The installer that runs is the one whose digest matched, even when its file
// is changed after the check: here the stand-in `tasklist` puts another one
// in its place while the programs are stopped. The user still sees the
// manifest's path; the private copy that ran is gone afterwards.
TEST_F(UpdaterProgram, TheInstallerThatRunsIsTheOneChecked) {
  // Both ways swap_installer_during_stop can replace the file are run.
  for (bool in_place : {true, false}) {
    UpdateManifest m = local_installer();
    write_manifest(m);
    tools.swap_installer_during_stop(*m.installer_path, in_place);
    // Clearing the log folder and the call record makes each pass's expectations start empty.
    fs::remove_all(local);
    write_text(dir.path / "calls", "");
    UpdaterRun r = run({"--elevated-child", "--manifest", manifest_path.string()});
    const std::vector<std::string> lines =
        concat({checked(), {"Installer sha256 verified"}, CLOSING,
                {"Installing " + *m.installer_path, "Installer finished", "Update completed"}});
    EXPECT_EQ(r.out, lines) << in_place;
    EXPECT_EQ(r.status, 0) << in_place;
    EXPECT_EQ(log(), lines) << in_place;
    // In both passes the stops come first, then the installer ran once, then the check for a
    // running application.
    EXPECT_EQ(tools.calls(), concat({polite_stops(), {INSTALLER_CALL, tasklist("kelvoVpn.exe")}})) << in_place;
    EXPECT_NE(read_text(*m.installer_path), tools.installer_script()) << in_place;  // the swap took place
    EXPECT_TRUE(fs::is_empty(tmp)) << in_place;
  }
}

// Text from outside (the manifest's fields, paths, a server's words) is shown
// escaped and cut to its bound: every event stays one line, on the console
// and in the log, and no outside text passes for a line of the updater's own,
// whether before the signature is checked or after. Ordinary text, spaces
// and non-ASCII letters included, shows as it is.
TEST_F(UpdaterProgram, OutsideTextStaysInItsLine) {
  InstallerServer server;
  // The status text holds an escape sequence, which must appear escaped in the error line.
  server.route("/setup.exe", serve_status("404 Not\x1b[31m Found"));
  const std::string url = server.url("/setup.exe");
  const std::string control_url = server.url("/setup\x1b[2J.exe");
  const std::string shown_control_url = server.url(R"(/setup\u{1b}[2J.exe)");
  const fs::path plain_manifest = dir.path / "ma\xc3\xb1" "ana manifest.json";
  const fs::path control_manifest = dir.path / "m\x1b[1m\n.json";
  const std::string shown_control_manifest = (dir.path / R"(m\u{1b}[1m\n.json)").string();
  fs::create_directories(dir.path / "Setup \xc3\xa9");
  const std::string plain_installer =
      tools.write_installer(dir.path / "Setup \xc3\xa9" / "kelvoVpn setup \xc3\xbc.exe").string();
  const std::string control_installer = tools.write_installer(dir.path / "kelvoVpn\x1b[1m\t-setup.exe").string();
  // A path holding a line feed followed by text shaped like an error line, for a file that does
  // not exist.
  const std::string gone = (dir.path / "gone\nERROR: x.exe").string();
  auto with = [&](auto change) {
    UpdateManifest m = local_installer();
    change(m);
    return m;
  };
  auto download_from = [&](const std::string& source) {
    return with([&](UpdateManifest& m) {
      m.installer_path.reset();
      m.download_url = source;
    });
  };
  struct Case {
    std::string name;
    fs::path manifest_path;
    std::optional<UpdateManifest> manifest;  // none: no file
    bool other_key;                          // the signature fails
    std::vector<std::string> out;            // after the first line
    // When set, the log also gets a "download candidate failed" line for this source.
    std::optional<std::string> failed_source = {};  // the download source logged as failed, as shown
  };
  const std::string manifest_line = "Manifest: " + manifest_path.string();
  const std::vector<std::string> verified = {"Preparing update to version 1.4.0", "Release signature verified"};
  // Versions with control bytes are signed with the other key, so the run stops at the signature
  // after the version has been shown escaped.
  const std::vector<Case> cases = {
      {"colour and a forged line in the version", manifest_path,
       with([](UpdateManifest& m) { m.version = "1.4.0\x1b[31m\r\nERROR: forged\x1b[0m"; }), true,
       {manifest_line, R"(Preparing update to version 1.4.0\u{1b}[31m\r\nERROR: forged\u{1b}[0m)",
        "ERROR: signature verification failed"}},
      {"NUL and DEL in the version", manifest_path,
       with([](UpdateManifest& m) { m.version = std::string("1.4.0\0x\x7f", 8); }), true,
       {manifest_line, R"(Preparing update to version 1.4.0\0x\u{7f})", "ERROR: signature verification failed"}},
      {"an overlong version", manifest_path, with([](UpdateManifest& m) { m.version = std::string(600, 'v'); }), true,
       {manifest_line, "Preparing update to version " + std::string(512, 'v') + "... (88 bytes cut)",
        "ERROR: signature verification failed"}},
      {"a line break in a cause", manifest_path, with([&](UpdateManifest& m) { m.installer_path = gone; }), false,
       {manifest_line, "ERROR: installer does not exist: " + (dir.path / R"(gone\nERROR: x.exe)").string()}},
      {"a server's status text", manifest_path, download_from(url), false,
       concat({{manifest_line}, verified,
               {"Downloading installer from " + url,
                fmt::format(R"(ERROR: download installer {0}: HTTP status 404 Not\u{{1b}}[31m Found for url ({0}))",
                            url)}}),
       url},
      {"control characters in the URL", manifest_path, download_from(control_url), false,
       concat({{manifest_line}, verified,
               {"Downloading installer from " + shown_control_url,
                fmt::format("ERROR: download installer {}: URL using bad/illegal format or missing URL",
                            shown_control_url)}}),
       shown_control_url},
      {"control characters in the paths of a whole run", manifest_path,
       with([&](UpdateManifest& m) {
         m.installer_path = control_installer;
         // The line feed here would forge a "Starting" line. The path does not exist, so the run
         // reports it as missing and starts nothing.
         m.app_exe_path = "/gone\r\nStarting KelvoVPN /evil";
       }),
       false,
       concat({{manifest_line}, verified,
               {"Installer sha256 verified"}, CLOSING,
               {"Installing " + (dir.path / R"(kelvoVpn\u{1b}[1m\t-setup.exe)").string(), "Installer finished",
                R"(Skip relaunch; app missing: /gone\r\nStarting KelvoVPN /evil)", "Update completed"}})},
      {"control characters in the manifest's path", control_manifest, std::nullopt, false,
       {"Manifest: " + shown_control_manifest,
        "ERROR: read manifest " + shown_control_manifest + ": No such file or directory (os error 2)"}},
      {"ordinary text", plain_manifest,
       with([&](UpdateManifest& m) {
         m.version = "1.4.0 \xc3\xa9\xe2\x82\xac";
         m.installer_path = plain_installer;
       }),
       false,
       concat({{"Manifest: " + plain_manifest.string(), "Preparing update to version 1.4.0 \xc3\xa9\xe2\x82\xac",
                "Release signature verified", "Installer sha256 verified"},
               CLOSING, {"Installing " + plain_installer, "Installer finished", "Update completed"}})},
  };
  for (const auto& c : cases) {
    manifest_path = c.manifest_path;
    // A case with other_key gets a signature from the other key and its JSON is written as it
    // stands. A case with no manifest leaves no file at its path.
    if (c.manifest && c.other_key) {
      UpdateManifest m = *c.manifest;
      m.signature = sign(signed_text(m), true);
      write_text(manifest_path, to_json(m));
    } else if (c.manifest) {
      write_manifest(*c.manifest);
    }
    fs::remove_all(local);
    UpdaterRun r = run({"--elevated-child", "--manifest", c.manifest_path.string()});
    const std::vector<std::string> out = concat({START, c.out});
    EXPECT_EQ(r.out, out) << c.name;
    std::vector<std::string> logged = out;
    if (c.failed_source) {
      // For a failed download the log holds one extra line, just before the final error. It names
      // the source and repeats the error text without its "ERROR: " prefix.
      logged.insert(logged.end() - 1, fmt::format("download candidate failed {}: {}", *c.failed_source,
                                                  out.back().substr(std::string_view("ERROR: ").size())));
    }
    EXPECT_EQ(log(), logged) << c.name;
    // Only a run that reaches "Update completed" exits with 0; every other case ends with status
    // 1.
    EXPECT_EQ(r.status, c.out.back() == "Update completed" ? 0 : 1) << c.name;
  }
}

// Runs that end early: the command line, the manifest, the log, the
// elevation request and the installer.
TEST_F(UpdaterProgram, FailingRunsEndWithTheErrorLineAndStatus1) {
  write_manifest(local_installer());
  const std::string path = manifest_path.string();
  const std::string missing = (dir.path / "missing.json").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> out;
  };
  // Argument errors come before the start line, so they are the only output. A path must follow
  // --manifest. An argument that is not UTF-8 surfaces as the worker thread's panic message.
  const std::vector<Case> cases = {
      {"no arguments", {}, {"ERROR: usage: kelvovpn-updater --manifest <path>"}},
      {"no --manifest", {"--elevated-child", path}, {"ERROR: usage: kelvovpn-updater --manifest <path>"}},
      {"--manifest last", {"x", "--manifest"}, {"ERROR: --manifest requires a path"}},
      {"missing manifest",
       {"--verbose", "--manifest", missing},
       {"KelvoVPN updater started", "Manifest: " + missing,
        "ERROR: read manifest " + missing + ": No such file or directory (os error 2)"}},
      {"argument not UTF-8", {"--manifest", path, "\xff"}, {"ERROR: updater worker thread panicked"}},
  };
  for (const auto& c : cases) {
    // The log folder is cleared so each case's log holds only its own lines; even usage errors are
    // logged.
    fs::remove_all(local);
    UpdaterRun r = run(c.args);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(log(), c.out) << c.name;
  }
  // No case reached a probe, stop or installer call.
  EXPECT_EQ(tools.calls(), std::vector<std::string>{});
}

// A manifest that cannot be read, fails its checks or its signature ends the
// run before anything is downloaded, stopped or installed.
TEST_F(UpdaterProgram, BadManifestsStopBeforeAnythingChanges) {
  InstallerServer server;
  server.route("/setup.exe", serve_file(tools.installer_script()));
  const UpdateManifest base = {
      .download_url = server.url("/setup.exe"), .version = "1.4.0", .sha256 = sha256_hex(tools.installer_script())};
  const std::string good = to_json(signed_manifest(base));
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // the file's text; none: the path is a folder
    std::vector<std::string> after;       // the lines after the start lines
  };
  UpdateManifest bad_digest = base;
  // The trailing space makes the digest 65 characters, so the field check fails even though the
  // manifest is signed.
  bad_digest.sha256 += " ";
  UpdateManifest other_key = base;
  other_key.signature = sign(signed_text(base), true);
  // A second digest after the signed one.
  const std::string duplicate = good.substr(0, good.size() - 1) + R"(,"sha256":")" + sha256_hex("other") + "\"}";
  UpdateManifest not_utf8 = base;
  not_utf8.version = "1.4.0\xff";
  const std::string not_utf8_text = to_json(signed_manifest(not_utf8));
  UpdateManifest oversized = base;
  // A version as long as the whole size cap makes the file itself exceed MAX_SMALL_FILE_BYTES, so
  // reading fails before parsing.
  oversized.version = std::string(MAX_SMALL_FILE_BYTES, '1');
  UpdateManifest long_digest = base;
  // A digest of 1048576 characters stays under the file cap and is rejected by the field check
  // instead.
  long_digest.sha256 = std::string(1 << 20, 'a');
  const std::string path = manifest_path.string();
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\":", {"ERROR: parse update manifest: EOF while parsing a value at line 1 column 11"}},
      {"bad digest field", to_json(signed_manifest(bad_digest)), {"ERROR: manifest sha256 is not a 64-char hex digest"}},
      {"other key", to_json(other_key),
       {"Preparing update to version 1.4.0", "ERROR: signature verification failed"}},
      {"duplicate field", duplicate,
       {fmt::format("ERROR: parse update manifest: duplicate field `sha256` at line 1 column {}",
                    duplicate.rfind("\"sha256\"") + 8)}},
      {"trailing text", good + " x",
       {fmt::format("ERROR: parse update manifest: trailing characters at line 1 column {}", good.size() + 2)}},
      {"invalid UTF-8", not_utf8_text,
       {fmt::format("ERROR: parse update manifest: invalid unicode code point at line 1 column {}",
                    not_utf8_text.find('\xff') + 2)}},
      {"a folder", std::nullopt, {"ERROR: read manifest " + path + ": Is a directory (os error 21)"}},
      {"oversized field", to_json(signed_manifest(oversized)),
       {fmt::format("ERROR: read manifest {}: the manifest exceeds {} bytes", path, MAX_SMALL_FILE_BYTES)}},
      {"oversized digest", to_json(signed_manifest(long_digest)),
       {"ERROR: manifest sha256 is not a 64-char hex digest"}},
  };
  for (const auto& c : cases) {
    // Whatever the previous case left at the path, file or folder, is removed first.
    fs::remove_all(manifest_path);
    if (c.manifest) {
      write_text(manifest_path, *c.manifest);
    } else {
      fs::create_directory(manifest_path);
    }
    UpdaterRun r = run({"--elevated-child", "--manifest", path});
    EXPECT_EQ(r.out, concat({{"KelvoVPN updater started", "Manifest: " + path}, c.after})) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // A failing run never deletes the manifest.
    EXPECT_TRUE(fs::exists(manifest_path)) << c.name;
  }
  EXPECT_EQ(server.targets(), std::vector<std::string>{});
  EXPECT_EQ(tools.calls(), std::vector<std::string>{});
  // Neither the partial download nor the finished installer name appears in the temporary folder.
  EXPECT_FALSE(fs::exists(tmp / "kelvoVpn-setup-1.4.0.exe.part"));
  EXPECT_FALSE(fs::exists(tmp / "kelvoVpn-setup-1.4.0.exe"));
}

// The run's lines with curl's elapsed times, which vary, as "<n>".
std::vector<std::string> without_timings(std::vector<std::string> lines) {
  // Static, so the pattern is compiled once for all calls.
  static const std::regex elapsed(" after [0-9]+ ms");
  for (auto& line : lines) line = std::regex_replace(line, elapsed, " after <n> ms");
  return lines;
}

// A download that fails in any way ends the run with its error (the source's
// failure is also in the log), starts and stops nothing, and leaves no part
// file, not even one from an earlier run. The tampered body is the stand-in
// installer itself, which would record its start.
TEST_F(UpdaterProgram, HostileDownloadsEndTheRunWithNothingStarted) {
  InstallerServer server;
  const std::string installer = tools.installer_script();
  const std::string tampered = installer + "# tampered\n";
  // A loopback port with nothing listening, used for the refused connection.
  const std::uint16_t closed = test_support::closed_loopback_port();
  struct Case {
    std::string name;
    Route serve;                     // none: nothing listens
    std::vector<std::string> lines;  // after "Downloading installer from {url}"
  };
  // Each line is a runtime format string whose {url} and {port} are filled per case below.
  const std::vector<Case> cases = {
      {"404", serve_status("404 Not Found"),
       {"ERROR: download installer {url}: HTTP status 404 Not Found for url ({url})"}},
      {"500", serve_status("500 Internal Server Error"),
       {"ERROR: download installer {url}: HTTP status 500 Internal Server Error for url ({url})"}},
      {"refused connection", nullptr,
       {"ERROR: download installer {url}: Failed to connect to 127.0.0.1 port {port} after <n> ms: "
        "Couldn't connect to server"}},
      {"truncated body", serve_cut_short(installer, 10),
       {fmt::format("ERROR: read installer response: transfer closed with {} bytes remaining to read",
                    installer.size() - 10)}},
      {"announced above the size limit",
       [](Exchange& x) { x.send("HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\nConnection: close\r\n\r\n#!"); },
       {"ERROR: the installer exceeds 2147483648 bytes"}},
      {"wrong digest", serve_file(tampered),
       {"Verifying installer checksum...",
        fmt::format("ERROR: installer sha256 mismatch after download: expected {}, got {}", sha256_hex(installer),
                    sha256_hex(tampered))}},
  };
  const fs::path part = tmp / "kelvoVpn-setup-1.4.0.exe.part";
  for (const auto& c : cases) {
    // A case without a route uses the closed port, so the connection is refused.
    const std::string url = c.serve ? server.url("/kelvoVpn-setup.exe")
                                    : fmt::format("http://127.0.0.1:{}/kelvoVpn-setup.exe", closed);
    if (c.serve) server.route("/kelvoVpn-setup.exe", c.serve);
    write_manifest({.download_url = url, .version = "1.4.0", .sha256 = sha256_hex(installer)});
    fs::remove_all(local);
    write_text(part, "from an earlier run");
    UpdaterRun r = run({"--elevated-child", "--manifest", manifest_path.string()});
    std::vector<std::string> lines = concat({checked(), {"Downloading installer from " + url}});
    for (const auto& line : c.lines) {
      lines.push_back(fmt::format(fmt::runtime(line), fmt::arg("url", url), fmt::arg("port", closed)));
    }
    // Elapsed times are normalised on both the console and the log before comparing.
    EXPECT_EQ(without_timings(r.out), lines) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    std::vector<std::string> logged = lines;
    // As in the escaping test, the log has one extra line before the final error, naming the
    // failed source.
    logged.insert(logged.end() - 1, fmt::format("download candidate failed {}: {}", url,
                                                lines.back().substr(std::string_view("ERROR: ").size())));
    EXPECT_EQ(without_timings(log()), logged) << c.name;
    EXPECT_FALSE(fs::exists(part)) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "kelvoVpn-setup-1.4.0.exe")) << c.name;
    EXPECT_EQ(tools.calls(), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(fs::exists(manifest_path)) << c.name;
  }
}

TEST_F(UpdaterProgram, AnUnwritableLogEndsTheRunAtItsFirstLine) {
  write_manifest(local_installer());
  // A directory where the log file belongs makes the first log write fail. The start line is
  // already printed, and the run ends with the open error.
  fs::create_directories(local / "KelvoVPN" / "updater.log");
  UpdaterRun r = run({"--manifest", manifest_path.string()});
  EXPECT_EQ(r.out, (std::vector<std::string>{
                       "KelvoVPN updater started",
                       "ERROR: open log " + (local / "KelvoVPN" / "updater.log").string() + ": Is a directory (os error 21)"}));
  EXPECT_EQ(r.status, 1);
}

TEST_F(UpdaterProgram, ADeclinedElevationFailsTheRun) {
  write_manifest(local_installer());
  // The elevation request exits with 1, as when the user declines the prompt.
  tools.set_elevation_status(1);
  UpdaterRun r = run({"--manifest", manifest_path.string()});
  const std::vector<std::string> lines = concat(
      {checked(), {"Requesting administrator permission...", "ERROR: elevation request failed with status exit code: 1"}});
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(log(), lines);
  // The request's own standard error passes through to the run's stderr.
  EXPECT_NE(r.err.find("The operation was canceled by the user."), std::string::npos);  // powershell's own words
}

// "--elevated-child" anywhere skips the administrator test; the installer's
// failure keeps the manifest and leaves the desktop application stopped.
TEST_F(UpdaterProgram, AFailingInstallerKeepsTheManifest) {
  UpdateManifest m = local_installer();
  write_manifest(m);
  tools.set_installer_status(1);
  // An unrecognised -x after --elevated-child does not change the run.
  for (const auto& args : {std::vector<std::string>{"--elevated-child", "--manifest", manifest_path.string()},
                           std::vector<std::string>{"--manifest", manifest_path.string(), "--elevated-child", "-x"}}) {
    fs::remove_all(local);
    write_text(dir.path / "calls", "");
    UpdaterRun r = run(args);
    const std::vector<std::string> lines =
        concat({checked(), {"Installer sha256 verified"}, CLOSING,
                {"Installing " + *m.installer_path, "ERROR: installer failed with status exit code: 1"}});
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log(), lines);
    // The calls end at the installer: after a failure there is no running check and no relaunch.
    EXPECT_EQ(tools.calls(), concat({polite_stops(), {INSTALLER_CALL}}));
    EXPECT_TRUE(fs::exists(manifest_path));
  }
}

// Which desktop application is started after the installation, if any.
TEST_F(UpdaterProgram, TheRelaunchRules) {
  const fs::path program_files = dir.path / "pf";
  const fs::path w6432 = dir.path / "pf64";
  const fs::path unprotected = dir.path / "mine" / "kelvoVpn.exe";
  fs::create_directories(unprotected.parent_path());
  write_script(unprotected, "exit 0\n");
  struct Case {
    std::string name;
    std::optional<std::string> app_exe_path;
    std::map<std::string, std::string> env;
    bool installer_starts_app;
    std::vector<std::string> lines;  // between "Installer finished" and "Update completed"
  };
  // An installed copy under ProgramFiles, or else under ProgramW6432, is started in preference to
  // app_exe_path. app_exe_path is then only reported, as missing or as outside a protected
  // location. With neither, nothing is said, and a copy the installer already started is not
  // started again.
  const std::vector<Case> cases = {
      {"nothing to start", std::nullopt, {}, false, {}},
      {"already running", "/usr/bin/true", {}, true, {"KelvoVPN is already running; skipping relaunch"}},
      {"ProgramW6432", "/usr/bin/true", {{"ProgramW6432", w6432.string()}}, false,
       {"Starting KelvoVPN " + (w6432 / "kelvoVpn" / "kelvoVpn.exe").string()}},
      {"ProgramFiles first", std::nullopt,
       {{"ProgramFiles", program_files.string()}, {"ProgramW6432", w6432.string()}}, false,
       {"Starting KelvoVPN " + (program_files / "kelvoVpn" / "kelvoVpn.exe").string()}},
      {"app missing", (dir.path / "gone.exe").string(), {{"ProgramFiles", (dir.path / "none").string()}}, false,
       {"Skip relaunch; app missing: " + (dir.path / "gone.exe").string()}},
      {"not protected", unprotected.string(), {}, false,
       {"Skip relaunch; app not in a protected location: " + unprotected.string()}},
  };
  // The app is installed under both program folders once, and each case's environment decides
  // which one, if any, is visible.
  tools.install_app(program_files);
  tools.install_app(w6432);
  UpdateManifest m = local_installer();
  for (const auto& c : cases) {
    m.app_exe_path = c.app_exe_path;
    write_manifest(m);
    // Assignment replaces the previous case's variables rather than adding to them.
    extra_env = c.env;
    tools.set_installer_starts_app(c.installer_starts_app);
    UpdaterRun r = run({"--elevated-child", "--manifest", manifest_path.string()});
    EXPECT_EQ(r.status, 0) << c.name;
    // Only the lines after "Installer finished" are compared, since that is where the relaunch
    // decision is printed.
    auto finished = std::find(r.out.begin(), r.out.end(), "Installer finished");
    ASSERT_NE(finished, r.out.end()) << c.name;
    EXPECT_EQ(std::vector<std::string>(finished + 1, r.out.end()), concat({c.lines, {"Update completed"}})) << c.name;
    EXPECT_FALSE(fs::exists(manifest_path));
  }
}

// The elevated copy reads exactly the path the run was given: quotes of
// every kind, backslashes, relative paths.
TEST_F(UpdaterProgram, TheElevatedCopyGetsThePathAsGiven) {
  fs::create_directories(dir.path / "it's \u2018here\u2019");
  // These paths hold an apostrophe and typographic quotes, double quotes and backslashes including
  // a trailing one, or are relative. Each must reach the elevated copy unchanged.
  const std::vector<fs::path> paths = {
      dir.path / "it's \u2018here\u2019" / "m.json",
      dir.path / "say \"x\\\"y\" \\",
      fs::relative(dir.path / "plain.json", fs::current_path()),
  };
  for (const fs::path& path : paths) {
    manifest_path = path;
    write_manifest(local_installer());
    UpdaterRun r = run({"--manifest", path.string()});
    EXPECT_EQ(r.status, 0) << path;
    auto elevated = parse_elevation_script(tools.powershell_args().at(4));
    ASSERT_TRUE(elevated) << tools.powershell_args().at(4);
    EXPECT_EQ(elevated->args, (std::vector<std::string>{"--manifest", path.string(), "--elevated-child"}));
  }
  // Inside the single-quoted PowerShell string each apostrophe is doubled, and the manifest path
  // sits in double quotes within the argument list.
  EXPECT_EQ(elevation_script("/opt/kelvo/kelvovpn-updater", R"(C:\Users\O'Brien\m.json)"),
            R"(Start-Process -FilePath '/opt/kelvo/kelvovpn-updater' -ArgumentList '--manifest )"
            R"("C:\Users\O''Brien\m.json" --elevated-child' -Verb RunAs)");
}

// A manifest the run cannot delete does not fail it: here a name of the
// process file system, which refuses every deletion.
TEST_F(UpdaterProgram, AManifestThatCannotBeDeletedStillCompletes) {
  write_manifest(local_installer());
  int fd = ::open(manifest_path.c_str(), O_RDONLY);  // inherited by the run
  ASSERT_GE(fd, 0);
  // The run is handed the descriptor's /proc path. That path reads the manifest but refuses
  // deletion, so the file at manifest_path remains.
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  UpdaterRun r = run({"--elevated-child", "--manifest", path});
  ::close(fd);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), "Update completed");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(manifest_path));
}

// The production build's placeholder key accepts no signature.
TEST_F(UpdaterProgram, TheBuildWithoutSettingsVerifiesNothing) {
  write_manifest(local_installer());
  // Unlike the test binary, this build rejects the test key's signature, so the run ends right
  // after the version line.
  UpdaterRun r = run({"--elevated-child", "--manifest", manifest_path.string()}, KELVO_UPDATER_BIN);
  EXPECT_EQ(r.out, (std::vector<std::string>{"KelvoVPN updater started", "Manifest: " + manifest_path.string(),
                                             "Preparing update to version 1.4.0",
                                             "ERROR: signature verification failed"}));
  EXPECT_EQ(r.status, 1);
}

TEST(ExitStatusText, DecimalOrHexadecimal) {
  // Codes up to 2147483647 print in decimal. From 2147483648 on, where the top bit is set, they
  // print as lower-case hex with 0x.
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(2147483647u), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(2147483648u), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace kelvo::updater
