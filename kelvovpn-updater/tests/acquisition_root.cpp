// Downloads from the built-in HTTPS origins, through a proxy, from a server
// whose certificate the system trusts (in a mount namespace of the test's own,
// which needs root).
#include "kelvo/updater/acquisition.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>

#include "installer_server.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;
namespace ts = test_support;

// Every source that succeeds serves exactly these bytes, and each manifest carries their SHA-256,
// so only they pass verification.
const std::string INSTALLER = "#!/bin/sh\necho stand-in installer\n";

// The manifest has no download URL, so the sources are the backend and then the storage origin,
// each joined with download_path; the expected lines show these origins as backend.test and
// storage.test.
TEST(AcquisitionOverHttps, TheBuiltInOriginsThroughTheProxyWithTheirNamesChecked) {
  // The backend certificate becomes trusted only inside this process's own mount namespace; when
  // that cannot be set up, the test is skipped instead of failed.
  if (!ts::trust_only_in_own_namespace(ts::backend_cert().cert_pem)) GTEST_SKIP() << "needs root";
  // The server's handler reads this flag, so it is atomic; setting it to false makes the second
  // run's backend request answer 404.
  std::atomic<bool> available = true;
  // Every tunnel the proxy opens ends at this server, which holds the
  // backend's certificate only.
  ts::HttpServer backend(ts::backend_cert(), [&](const ts::HttpRequest& request) {
    if (request.target != "/releases/setup.exe" || !available) return ts::reply("404 Not Found", "");
    return ts::reply("200 OK", INSTALLER, "application/octet-stream");
  });
  // The proxy sends every CONNECT to the backend's port, whatever host it names, so both origins
  // reach one server and only the certificate name check tells them apart.
  ts::ConnectProxy proxy(backend.port());
  TempDir dir;
  // The log and the installer land in the temporary folder, and the lower-case https_proxy
  // variable routes the https sources through the proxy.
  ScopedEnv env({{"LOCALAPPDATA", dir.path.string()},
                 {"TMPDIR", dir.path.string()},
                 {"https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  const UpdateManifest m{.download_path = "/releases/setup.exe", .version = "1.4.0", .sha256 = sha256_hex(INSTALLER)};
  const std::string from_backend = "https://backend.test/releases/setup.exe";
  const std::string from_storage = "https://storage.test/releases/setup.exe";

  ::testing::internal::CaptureStdout();
  // The result is TMPDIR joined with a name built from the manifest version, here
  // kelvoVpn-setup-1.4.0.exe.
  EXPECT_EQ(prepare_installer(m, {}).shown(), (dir.path / "kelvoVpn-setup-1.4.0.exe").string());
  // The body is 34 bytes, and 34 / 1048576 rounds to 0.0 MB in the final line.
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"Downloading installer from " + from_backend, "Verifying installer checksum...",
                                      "Installer downloaded and verified (0.0 MB)"}));
  EXPECT_EQ(read_text(dir.path / "kelvoVpn-setup-1.4.0.exe"), INSTALLER);

  // The backend has no file; the storage's name is not on the certificate.
  available = false;
  ::testing::internal::CaptureStdout();
  try {
    // If this returns instead of throwing, ADD_FAILURE marks the test as failed.
    prepare_installer(m, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    // The result holds only the storage failure, because the last candidate's error is the result.
    // The tunnel ends at a server holding the backend certificate, so the name check rejects
    // storage.test.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{
                             "download installer " + from_storage,
                             "SSL: no alternative certificate subject name matches target host name 'storage.test'"}));
  }
  // The backend's 404 is not printed, and no checksum line appears because no body was accepted.
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"Downloading installer from " + from_backend,
                                      "Downloading installer from " + from_storage}));
  // Three tunnels: one to the backend in each run, then one to storage that fails during the
  // handshake.
  EXPECT_EQ(proxy.record().snapshot().targets,
            (std::vector<std::string>{"backend.test:443", "backend.test:443", "storage.test:443"}));
  // Only the two backend requests arrived, because the storage handshake failed before any request
  // was sent.
  EXPECT_EQ(backend.record().snapshot().requests.size(), 2u);
}

// A source that answers 404 gives way to the next one, which delivers: the
// failure is in the log alone, and the result is the verified download.
TEST(AcquisitionOverHttps, AFailedSourceGivesWayToTheNext) {
  if (!ts::trust_only_in_own_namespace(ts::backend_cert().cert_pem)) GTEST_SKIP() << "needs root";
  ts::HttpServer backend(ts::backend_cert(), [](const ts::HttpRequest& request) {
    if (request.target != "/releases/setup.exe") return ts::reply("404 Not Found", "");
    return ts::reply("200 OK", INSTALLER, "application/octet-stream");
  });
  ts::ConnectProxy proxy(backend.port());
  InstallerServer plain;
  // The plain server answers 404 here, so the first candidate fails.
  plain.route("/missing.exe", serve_status("404 Not Found"));
  TempDir dir;
  // The https source through the upper-case variable; the http one direct.
  ScopedEnv env({{"LOCALAPPDATA", dir.path.string()},
                 {"TMPDIR", dir.path.string()},
                 {"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  // download_url is tried first, then the built-in origins joined with download_path.
  const UpdateManifest m{.download_url = plain.url("/missing.exe"),
                         .download_path = "/releases/setup.exe",
                         .version = "1.4.0",
                         .sha256 = sha256_hex(INSTALLER)};
  const std::string missing = plain.url("/missing.exe");
  const std::string from_backend = "https://backend.test/releases/setup.exe";
  const fs::path destination = dir.path / "kelvoVpn-setup-1.4.0.exe";

  ::testing::internal::CaptureStdout();
  std::string installer;
  const std::vector<std::string> failure =
      failure_of([&] { installer = prepare_installer(m, {}).shown(); });
  const std::vector<std::string> console = lines_of(::testing::internal::GetCapturedStdout());
  // An empty chain means a result came back even though the first source failed.
  EXPECT_EQ(failure, std::vector<std::string>{});
  EXPECT_EQ(installer, destination.string());
  const std::vector<std::string> lines = {"Downloading installer from " + missing,
                                          "Downloading installer from " + from_backend,
                                          "Verifying installer checksum...",
                                          "Installer downloaded and verified (0.0 MB)"};
  EXPECT_EQ(console, lines);
  std::vector<std::string> logged = lines;
  // In the log, a line naming the failed candidate and its whole error chain, joined with ': ',
  // sits right after that candidate's announcement; the console never shows it.
  logged.insert(logged.begin() + 1, fmt::format("download candidate failed {0}: download installer {0}: HTTP status "
                                                "404 Not Found for url ({0})", missing));
  EXPECT_EQ(lines_of(read_text(dir.path / "KelvoVPN" / "updater.log")), logged);
  EXPECT_EQ(sha256_hex(read_text(destination)), m.sha256);
  EXPECT_FALSE(fs::exists(dir.path / "kelvoVpn-setup-1.4.0.exe.part"));
  // The http candidate went straight to the plain server, HTTPS_PROXY carried exactly one tunnel
  // to the backend, and storage was never tried.
  EXPECT_EQ(plain.targets(), std::vector<std::string>{"/missing.exe"});
  EXPECT_EQ(proxy.record().snapshot().targets, std::vector<std::string>{"backend.test:443"});
  EXPECT_EQ(backend.record().snapshot().requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo::updater
