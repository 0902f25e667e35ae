/*
 * Runs prepare_installer against a loopback HTTP server and a private temporary folder, then
 * checks the returned path, the bytes and properties of the file it holds open, the console and
 * the updater log. The Acquisition fixture points LOCALAPPDATA and TMPDIR at local and tmp
 * subfolders, and builds manifests whose digest matches a chosen body. Its prepare helper wraps
 * one call: it captures stdout, inspects the held descriptor through /proc and fstat, and turns a
 * thrown Error into its chain, so each test compares a single Outcome. Cases cover local
 * installers, download sources and proxy variables, failing sources, size and time limits,
 * progress lines, and failures at the destination.
 */
#include "kelvo/updater/acquisition.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <regex>

#include "installer_server.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "kelvo/updater/settings.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string INSTALLER = "#!/bin/sh\necho stand-in installer\n";

// Holds what one prepare_installer call shows a test; installer and the program fields are filled
// only on success, and failure only when an Error was thrown.
struct Outcome {
  std::string installer;              // the path shown, when there is a result
  std::string started;                // the bytes of the file it starts
  // Permission bits of the held file, masked with 0777; the tests expect 0700.
  unsigned program_mode = 0;          // and its permissions
  // The link count of the held descriptor: 0 means an unnamed file, 1 a file with a single name.
  unsigned program_names = 0;         // how many names that file has
  // True when the destination path names the same device and inode as the held file, so the file
  // that starts is the one moved into place.
  bool program_is_destination = false;
  std::vector<std::string> failure;   // the error chain, when it failed
  std::vector<std::string> console;
};

class Acquisition : public ::testing::Test {
 protected:
  // Every run sees only the variables a test names, besides its folders.
  std::unique_ptr<ScopedEnv> environment(std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.emplace("LOCALAPPDATA", (dir.path / "local").string());
    extra.emplace("TMPDIR", (dir.path / "tmp").string());
    return std::make_unique<ScopedEnv>(extra);
  }

  // Sets neither download_path nor installer_path, so the URL is the only source unless a test
  // adds more; the digest is taken from body, so a server sending other bytes fails the check.
  UpdateManifest manifest(std::optional<std::string> url, std::string_view body = INSTALLER) {
    return {.download_url = std::move(url), .version = "1.4.0", .sha256 = sha256_hex(body)};
  }

  // Capture starts before the call and ends after the catch, so console lines are collected on
  // success and on failure alike.
  Outcome prepare(const UpdateManifest& m, const InstallerLimits& limits = {}) {
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    try {
      VerifiedInstaller installer = prepare_installer(m, limits);
      outcome.installer = installer.shown();
      // The descriptor the result keeps open; reading it through /proc/self/fd works even when the
      // file has no name.
      const int held = installer.program().fd();
      outcome.started = read_text(fmt::format("/proc/self/fd/{}", held));
      struct stat program {};
      struct stat at_destination {};
      if (::fstat(held, &program) == 0) {
        outcome.program_mode = program.st_mode & 0777;
        outcome.program_names = static_cast<unsigned>(program.st_nlink);
        // Device and inode are compared rather than contents, because a separate copy with the
        // same bytes must not count.
        outcome.program_is_destination = ::stat(destination.c_str(), &at_destination) == 0 &&
                                         at_destination.st_dev == program.st_dev &&
                                         at_destination.st_ino == program.st_ino;
      }
    } catch (const Error& e) {
      outcome.failure = e.chain();
    }
    outcome.console = lines_of(::testing::internal::GetCapturedStdout());
    return outcome;
  }

  // The log lives under LOCALAPPDATA in KelvoVPN/updater.log, and is read whole and split into
  // lines.
  std::vector<std::string> log() { return lines_of(read_text(dir.path / "local" / "KelvoVPN" / "updater.log")); }

  TempDir dir;
  // A download is expected here: TMPDIR joined with a name that carries the manifest version,
  // 1.4.0.
  const fs::path destination = dir.path / "tmp" / "kelvoVpn-setup-1.4.0.exe";
  // The part file sits beside the destination and must be gone after every outcome.
  const fs::path part = dir.path / "tmp" / "kelvoVpn-setup-1.4.0.exe.part";
  InstallerServer server;
};

// The local installer is read once, into a copy without a name while its
// digest is computed: the copy is what starts, and it goes with the result.
// What lies in the temporary directory, here a link to someone else's file
// at the name an earlier build gave its copy, is neither written through nor
// touched. The user is shown the manifest's path.
TEST_F(Acquisition, ALocalInstallerIsCheckedAndCopiedInOneRead) {
  auto env = environment();
  const fs::path local = dir.path / "setup.exe";
  write_text(local, INSTALLER);
  // A symlink at the name an earlier copy used, pointing to a victim file; the local path must
  // neither write through it nor remove it.
  const fs::path leftover = dir.path / "tmp" / "kelvoVpn-local-setup-1.4.0.exe";
  fs::create_directories(leftover.parent_path());
  write_text(dir.path / "victim", "someone else's");
  fs::create_symlink(dir.path / "victim", leftover);
  auto tmp_entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path / "tmp")) names.push_back(entry.path().string());
    return names;
  };
  UpdateManifest m = manifest(server.url("/setup.exe"));
  // installer_path is used alone: the manifest's URL is never requested, as the empty
  // server.targets() check further down confirms.
  m.installer_path = local.string();
  // An upper-case expected digest still passes, so the hex comparison ignores case.
  for (char& c : m.sha256) c = static_cast<char>(std::toupper(c));
  Outcome ok = prepare(m);
  EXPECT_EQ(ok.failure, std::vector<std::string>{});
  EXPECT_EQ(ok.installer, local.string());
  EXPECT_EQ(ok.started, INSTALLER);
  EXPECT_EQ(ok.program_mode, 0700u);
  // Zero names: the copy that starts exists only as an open file, with no entry in tmp.
  EXPECT_EQ(ok.program_names, 0u);
  EXPECT_EQ(ok.console, std::vector<std::string>{"Installer sha256 verified"});
  EXPECT_EQ(read_text(dir.path / "victim"), "someone else's");
  EXPECT_EQ(read_text(local), INSTALLER);
  // tmp holds only the symlink placed before the call, so no named copy was written.
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{leftover.string()});

  const std::string other = sha256_hex("other");
  m.sha256 = other;
  // A local mismatch reads without the "after download" wording that a downloaded mismatch
  // carries.
  EXPECT_EQ(prepare(m).failure, std::vector<std::string>{fmt::format(
                                    "installer sha256 mismatch: expected {}, got {}", other, sha256_hex(INSTALLER))});
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{leftover.string()});
  // A FIFO in its place, with no one writing, is read as empty at once.
  fs::remove(local);
  ASSERT_EQ(::mkfifo(local.c_str(), 0600), 0);
  EXPECT_EQ(prepare(m).failure, std::vector<std::string>{fmt::format(
                                    "installer sha256 mismatch: expected {}, got {}", other, sha256_hex(""))});
  fs::remove(local);
  // A missing file fails with its own message before any digest, and the URL is not tried as a
  // fallback.
  EXPECT_EQ(prepare(m).failure, std::vector<std::string>{"installer does not exist: " + local.string()});
  EXPECT_EQ(server.targets(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(destination));
}

// Every way a good source can answer gives the same verified file, quietly
// when it is quick, with no part file left.
TEST_F(Acquisition, ADownloadIsVerifiedThenMovedIntoPlace) {
  server.route("/setup.exe", serve_file(INSTALLER));
  // The false argument serves the body without Content-Length, so the size is unknown until the
  // body ends.
  server.route("/unannounced.exe", serve_file(INSTALLER, false));
  // A relative 301 and then an absolute 307 back to /setup.exe: three requests, all followed.
  server.route("/old", serve_redirect("301 Moved Permanently", "/older"));
  server.route("/older", serve_redirect("307 Temporary Redirect", server.url("/setup.exe")));
  // This route is keyed by an absolute URL, which arrives only when a proxy forwards the full URL
  // as the request target; the proxy cases expect exactly that target.
  server.route("http://installer.invalid/setup.exe", serve_file(INSTALLER));
  // A loopback port with nothing listening, so any case that wrongly used it as a proxy would fail
  // to connect.
  const std::string closed = fmt::format("http://127.0.0.1:{}", test_support::closed_loopback_port());
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"announced length", server.url("/setup.exe"), {}, {"/setup.exe"}},
      {"no Content-Length", server.url("/unannounced.exe"), {}, {"/unannounced.exe"}},
      {"redirects", server.url("/old"), {}, {"/old", "/older", "/setup.exe"}},
      {"upper-case HTTP_PROXY", "http://installer.invalid/setup.exe", {{"HTTP_PROXY", server.url("")}},
       {"http://installer.invalid/setup.exe"}},
      {"lower-case http_proxy", "http://installer.invalid/setup.exe", {{"http_proxy", server.url("")}},
       {"http://installer.invalid/setup.exe"}},
      {"ALL_PROXY", "http://installer.invalid/setup.exe", {{"ALL_PROXY", server.url("")}},
       {"http://installer.invalid/setup.exe"}},
      {"lower-case all_proxy", "http://installer.invalid/setup.exe", {{"all_proxy", server.url("")}},
       {"http://installer.invalid/setup.exe"}},
      {"the scheme's own proxy before ALL_PROXY", "http://installer.invalid/setup.exe",
       {{"http_proxy", server.url("")}, {"ALL_PROXY", closed}}, {"http://installer.invalid/setup.exe"}},
      {"HTTPS_PROXY is not for http", server.url("/setup.exe"), {{"HTTPS_PROXY", closed}}, {"/setup.exe"}},
      {"NO_PROXY", server.url("/setup.exe"), {{"HTTP_PROXY", closed}, {"NO_PROXY", "127.0.0.1"}}, {"/setup.exe"}},
      {"lower-case no_proxy", server.url("/setup.exe"), {{"ALL_PROXY", closed}, {"no_proxy", "127.0.0.1"}},
       {"/setup.exe"}},
      {"leftover part file", server.url("/setup.exe"), {}, {"/setup.exe"}},
  };
  // server.targets() grows across cases; seen marks where the previous case's requests end, so
  // each case checks only its own.
  std::size_t seen = 0;
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    auto env = environment(c.env);
    // A stale .part file from an earlier run must be replaced, and the result must still hold only
    // the served bytes.
    if (c.name == "leftover part file") {
      fs::create_directories(part.parent_path());
      write_text(part, "from an earlier run");
    }
    Outcome out = prepare(manifest(c.url));
    EXPECT_EQ(out.failure, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(out.installer, destination.string()) << c.name;
    // The held file is the destination itself, with one name, unlike the unnamed copy a local
    // installer yields.
    EXPECT_TRUE(out.program_is_destination) << c.name;
    EXPECT_EQ(out.program_names, 1u) << c.name;
    EXPECT_EQ(out.console, (std::vector<std::string>{"Downloading installer from " + c.url,
                                                     "Verifying installer checksum...",
                                                     "Installer downloaded and verified (0.0 MB)"}))
        << c.name;
    EXPECT_EQ(read_text(destination), INSTALLER) << c.name;
    EXPECT_FALSE(fs::exists(part)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;  // the installer is started from here
    auto targets = server.targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(seen), targets.end()), c.targets)
        << c.name;
    seen = targets.size();
    // The log grows across cases, and on success it gets exactly the console lines.
    logged.insert(logged.end(), out.console.begin(), out.console.end());
    EXPECT_EQ(log(), logged) << c.name;
    // Removing the destination lets the next case start without one.
    fs::remove(destination);
  }
}

// A hostile or broken source: its failure is logged (not printed), no part
// file stays, nothing lands at the destination, and the failure is the result.
TEST_F(Acquisition, AFailingSourceIsLoggedAndLeavesNothing) {
  const std::string wrong = "#!/bin/sh\necho another installer\n";
  server.route("/wrong.exe", serve_file(wrong));
  server.route("/missing.exe", serve_status("404 Not Found"));
  server.route("/broken.exe", serve_status("500 Internal Server Error"));
  // Announces 1000 bytes and sends 400, hence the "600 bytes remaining" message.
  server.route("/cut.exe", serve_cut_short(std::string(1000, 'x'), 400));
  // Redirects to itself forever; with the cap of 10 that makes 11 requests, counted at the end.
  server.route("/loop", serve_redirect("302 Found", "/loop"));
  server.route("/ftp", serve_redirect("302 Found", "ftp://127.0.0.1/setup.exe"));
  // The certificate from make_cert is not trusted, so the handshake fails and the handler is never
  // reached, as the zero request count checks.
  test_support::HttpServer untrusted(test_support::make_cert(), [](const test_support::HttpRequest&) {
    return test_support::reply("200 OK", INSTALLER, "application/octet-stream");
  });
  const std::string refused = fmt::format("http://127.0.0.1:{}/setup.exe", test_support::closed_loopback_port());
  const std::string https = fmt::format("https://127.0.0.1:{}/setup.exe", untrusted.port());
  struct Case {
    std::string url;
    std::vector<std::string> failure;  // regular expressions
    bool whole_body = false;           // the digest was computed
  };
  // Only the digest mismatch reads the whole body, so only it prints the verifying line.
  const std::vector<Case> cases = {
      {server.url("/wrong.exe"),
       {fmt::format("installer sha256 mismatch after download: expected {}, got {}", sha256_hex(INSTALLER),
                    sha256_hex(wrong))},
       true},
      {server.url("/missing.exe"),
       {"download installer " + server.url("/missing.exe"),
        "HTTP status 404 Not Found for url \\(" + server.url("/missing.exe") + "\\)"}},
      {server.url("/broken.exe"),
       {"download installer " + server.url("/broken.exe"),
        "HTTP status 500 Internal Server Error for url \\(" + server.url("/broken.exe") + "\\)"}},
      {server.url("/cut.exe"), {"read installer response", "transfer closed with 600 bytes remaining to read"}},
      {server.url("/loop"),
       {"download installer " + server.url("/loop"),
        "too many redirects \\(more than 10\\) for url \\(" + server.url("/loop") + "\\)"}},
      {server.url("/ftp"),
       {"download installer " + server.url("/ftp"), "Protocol \"ftp\" not supported or disabled in libcurl"}},
      {refused,
       {"download installer " + refused, "Failed to connect to 127.0.0.1 port [0-9]+ after [0-9]+ ms: .*"}},
      {https, {"download installer " + https, "SSL certificate problem: self-signed certificate"}},
  };
  auto env = environment();
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    Outcome out = prepare(manifest(c.url));
    // The length is asserted first, so a wrong chain is printed joined and the loop below never
    // indexes past its end.
    ASSERT_EQ(out.failure.size(), c.failure.size()) << c.url << ": " << fmt::format("{}", fmt::join(out.failure, ": "));
    for (std::size_t i = 0; i < c.failure.size(); ++i) {
      EXPECT_TRUE(std::regex_match(out.failure[i], std::regex(c.failure[i]))) << out.failure[i];
    }
    std::vector<std::string> console = {"Downloading installer from " + c.url};
    if (c.whole_body) console.push_back("Verifying installer checksum...");
    EXPECT_EQ(out.console, console);
    EXPECT_FALSE(fs::exists(part)) << c.url;
    EXPECT_FALSE(fs::exists(destination)) << c.url;
    logged.insert(logged.end(), console.begin(), console.end());
    // Each failure adds one log line after its announcement: the URL, then the whole chain joined
    // with ': '.
    logged.push_back(fmt::format("download candidate failed {}: {}", c.url, fmt::join(out.failure, ": ")));
    EXPECT_EQ(log(), logged);
  }
  EXPECT_EQ(untrusted.record().snapshot().requests.size(), 0u);
  const auto targets = server.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/loop"), 11);
}

// Sources are tried in order until one passes; only the last failure counts.
// The https sources go through the upper-case HTTPS_PROXY, here the server
// itself, which refuses every tunnel; the http one goes direct.
TEST_F(Acquisition, SourcesInOrderTheLastFailureIsTheResult) {
  server.route("/missing.exe", serve_status("404 Not Found"));
  // The server also acts as the HTTPS proxy, and its 404 answer to CONNECT refuses every tunnel.
  auto env = environment({{"HTTPS_PROXY", server.url("")}});
  UpdateManifest m = manifest(server.url("/missing.exe"));
  m.download_path = "/releases/setup.exe";
  const std::string backend = std::string(BACKEND_BASE_URL) + "/releases/setup.exe";
  const std::string storage = std::string(RELEASE_STORAGE_BASE_URL) + "/releases/setup.exe";
  Outcome out = prepare(m);
  const std::string refused = "CONNECT tunnel failed, response 404";
  // Only the last candidate's failure, storage's refused tunnel, is the result.
  EXPECT_EQ(out.failure, (std::vector<std::string>{"download installer " + storage, refused}));
  const std::vector<std::string> console = {"Downloading installer from " + server.url("/missing.exe"),
                                            "Downloading installer from " + backend,
                                            "Downloading installer from " + storage};
  EXPECT_EQ(out.console, console);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       console[0],
                       fmt::format("download candidate failed {0}: download installer {0}: HTTP status 404 Not Found "
                                   "for url ({0})", server.url("/missing.exe")),
                       console[1],
                       fmt::format("download candidate failed {0}: download installer {0}: {1}", backend, refused),
                       console[2],
                       fmt::format("download candidate failed {0}: download installer {0}: {1}", storage, refused)}));
  // The server saw the plain request, then one CONNECT per built-in origin, each with host:443 as
  // its target.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/missing.exe", "backend.test:443", "storage.test:443"}));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(Acquisition, AnEndlessSlowBodyEndsAtTheRequestLimit) {
  server.route("/endless.exe", serve_trickle(20ms));
  auto env = environment();
  // Data keeps arriving every 20 ms, so the 2 s limit has to bound the whole request, not the gap
  // between bytes.
  Outcome out = prepare(manifest(server.url("/endless.exe")), {.request = 2s});
  ASSERT_EQ(out.failure.size(), 2u);
  EXPECT_EQ(out.failure[0], "read installer response");
  EXPECT_TRUE(std::regex_match(out.failure[1],
                               std::regex("Operation timed out after [0-9]+ milliseconds with [0-9]+ bytes received")))
      << out.failure[1];
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(destination));
}

// An installer may be as large as the size limit, and no larger: a source
// that announces more fails at once, a body or a local file that goes on
// fails when it passes the limit. A failing source is logged as such (the
// next one would be tried) and nothing stays behind.
TEST_F(Acquisition, NoInstallerLargerThanTheSizeLimit) {
  // 1 << 20 is 1048576 bytes, which prints as 1.0 MB in the success line.
  constexpr std::uint64_t LIMIT = 1 << 20;
  const std::string at_limit(LIMIT, 'k');
  const std::string over(LIMIT + 1, 'k');
  server.route("/at-limit.exe", serve_file(at_limit));
  server.route("/at-limit-unannounced.exe", serve_file(at_limit, false));
  server.route("/announced-over.exe", serve_file(over));
  server.route("/unannounced-over.exe", serve_file(over, false));
  server.route("/endless.exe", serve_endless());
  const fs::path local_at_limit = dir.path / "at-limit.exe";
  const fs::path local_over = dir.path / "over.exe";
  // A symlink to /dev/zero is an endless local file, so the read must stop at the limit instead of
  // going on forever.
  const fs::path local_endless = dir.path / "zero.exe";
  write_text(local_at_limit, at_limit);
  write_text(local_over, over);
  fs::create_symlink("/dev/zero", local_endless);
  struct Case {
    std::string source;  // a URL, or a local installer
    std::string body;    // what a good installer would be
    bool passes;
  };
  const std::vector<Case> cases = {
      {server.url("/at-limit.exe"), at_limit, true},
      {server.url("/at-limit-unannounced.exe"), at_limit, true},
      {server.url("/announced-over.exe"), over, false},
      {server.url("/unannounced-over.exe"), over, false},
      {server.url("/endless.exe"), over, false},
      {local_at_limit.string(), at_limit, true},
      {local_over.string(), over, false},
      {local_endless.string(), over, false},
  };
  auto env = environment();
  const std::string too_large = fmt::format("the installer exceeds {} bytes", LIMIT);
  for (const auto& c : cases) {
    const bool download = c.source.starts_with("http://");
    // A good URL is always present too; the failing local cases expect no announcement, so a local
    // installer_path is used without falling back to it.
    UpdateManifest m = manifest(server.url("/at-limit.exe"), c.body);
    if (download) {
      m.download_url = c.source;
    } else {
      m.installer_path = c.source;
    }
    // Clearing the folder each time leaves the log with only this case's lines.
    fs::remove_all(dir.path / "local");
    Outcome out = prepare(m, {.size = LIMIT});
    std::vector<std::string> console;
    if (download) console.push_back("Downloading installer from " + c.source);
    if (c.passes) {
      EXPECT_EQ(out.failure, std::vector<std::string>{}) << c.source;
      EXPECT_EQ(out.started, c.body) << c.source;
      console.push_back(download ? "Verifying installer checksum..." : "Installer sha256 verified");
      if (download) console.push_back("Installer downloaded and verified (1.0 MB)");
      fs::remove(destination);
    } else {
      EXPECT_EQ(out.failure, std::vector<std::string>{too_large}) << c.source;
    }
    EXPECT_EQ(out.console, console) << c.source;
    std::vector<std::string> logged = console;
    // Only download candidates that fail are logged; a local failure adds nothing to the log.
    if (download && !c.passes) logged.push_back(fmt::format("download candidate failed {}: {}", c.source, too_large));
    EXPECT_EQ(log(), logged) << c.source;
    // tmp ends up empty each time: passing downloads had their destination removed, and failing
    // ones leave no part file.
    EXPECT_TRUE(fs::is_empty(dir.path / "tmp")) << c.source;
  }
}

// A body whose last bytes come more than two seconds after the first ones
// ends with a progress line, of the announced length's form or without it.
// A machine slow enough to take two seconds over the first bytes shows an
// earlier one too.
TEST_F(Acquisition, ProgressLinesEveryTwoSeconds) {
  // 1572864 is 1.5 × 1048576.
  const std::string body(1572864, 'k');  // 1.5 MiB
  // The tail is held back 2200 ms, past the two-second interval, so a progress line must come
  // before verification.
  server.route("/announced.exe", serve_paced(body, true, 100, part, 2200ms));
  server.route("/unannounced.exe", serve_paced(body, false, 100, part, 2200ms));
  auto env = environment();
  struct Case {
    std::string path;
    std::string last;     // the progress line after the tail
    std::string earlier;  // the form of any progress line before it
  };
  const std::vector<Case> cases = {
      {"/announced.exe", "Downloading... 1.5 / 1.5 MB", "Downloading\\.\\.\\. [01]\\.[0-9] / 1\\.5 MB"},
      {"/unannounced.exe", "Downloading... 1.5 MB", "Downloading\\.\\.\\. [01]\\.[0-9] MB"},
  };
  for (const auto& c : cases) {
    Outcome out = prepare(manifest(server.url(c.path), body));
    EXPECT_EQ(out.failure, std::vector<std::string>{});
    ASSERT_GE(out.console.size(), 4u) << c.path;
    EXPECT_EQ(out.console.front(), "Downloading installer from " + server.url(c.path));
    EXPECT_EQ(std::vector<std::string>(out.console.end() - 3, out.console.end()),
              (std::vector<std::string>{c.last, "Verifying installer checksum...",
                                        "Installer downloaded and verified (1.5 MB)"}));
    // Any lines between the announcement and the last three are earlier progress lines from a slow
    // machine, and each must match the earlier form.
    for (std::size_t i = 1; i + 3 < out.console.size(); ++i) {
      EXPECT_TRUE(std::regex_match(out.console[i], std::regex(c.earlier))) << out.console[i];
    }
  }
}

TEST_F(Acquisition, SizesAreMebibytesWithOneDecimal) {
  // 5242880 is 5 × 1048576, shown as 5.0 MB.
  const std::string body(5242880, 'k');
  server.route("/big.exe", serve_file(body));
  auto env = environment();
  Outcome out = prepare(manifest(server.url("/big.exe"), body));
  ASSERT_GE(out.console.size(), 3u);
  EXPECT_EQ(out.console.back(), "Installer downloaded and verified (5.0 MB)");
  // On a slow machine the transfer may take long enough for progress lines.
  for (std::size_t i = 1; i + 2 < out.console.size(); ++i) {
    EXPECT_TRUE(std::regex_match(out.console[i], std::regex("Downloading\\.\\.\\. [0-9]\\.[0-9] / 5\\.0 MB")));
  }
}

// The verified file cannot take the destination's place: final, however many
// sources are left.
TEST_F(Acquisition, AFailedMoveIntoPlaceIsFinal) {
  server.route("/setup.exe", serve_file(INSTALLER));
  auto env = environment();
  // A non-empty directory at the destination path blocks the move.
  fs::create_directories(destination / "in-the-way");
  UpdateManifest m = manifest(server.url("/setup.exe"));
  // download_path adds the built-in origins as further candidates, yet the targets show a single
  // request: a failed move ends the run.
  m.download_path = "/setup.exe";
  Outcome out = prepare(m);
  ASSERT_EQ(out.failure.size(), 2u);
  EXPECT_EQ(out.failure[0], "move installer into place " + destination.string());
  EXPECT_EQ(out.console, (std::vector<std::string>{"Downloading installer from " + server.url("/setup.exe"),
                                                   "Verifying installer checksum..."}));
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/setup.exe"});
  // The move failure is not logged as a candidate failure, so the log matches the console exactly.
  EXPECT_EQ(log(), out.console);
}

TEST_F(Acquisition, TheDestinationFolderIsMadeOrTheRunFails) {
  // A regular file sits where TMPDIR's folder belongs, so creating the directory fails.
  write_text(dir.path / "tmp", "a file where the folder belongs");
  auto env = environment();
  Outcome out = prepare(manifest(server.url("/setup.exe")));
  EXPECT_EQ(out.failure, (std::vector<std::string>{"create installer directory " + (dir.path / "tmp").string(),
                                                   "Not a directory (os error 20)"}));
  // No console output at all: the folder is made before any download is announced.
  EXPECT_EQ(out.console, std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvo::updater
