// The elevated run with a temporary directory that an unprivileged account
// owns, as the user's own temporary folder is on Windows: while the programs
// are stopped, that account renames every file there away and puts a program
// of its own at the name. The installer that runs is still the one whose
// digest matched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer_server.hpp"
#include "updater_program.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;

constexpr unsigned USER = 65534;

TEST_F(UpdaterProgram, TheUsersTemporaryFolderCannotSwapTheInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  InstallerServer server;
  server.route("/kelvoVpn-setup.exe", serve_file(tools.installer_script()));
  ASSERT_EQ(::chown(tmp.c_str(), USER, USER), 0);
  struct Case {
    std::string source;
    bool download;
  };
  for (const Case& c : {Case{"local installer in the user's folder", false}, Case{"download", true}}) {
    for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
    fs::remove_all(local);
    write_text(dir.path / "calls", "");
    UpdateManifest m{.version = "1.4.0", .sha256 = sha256_hex(tools.installer_script())};
    fs::path installer;  // its name in the user's folder
    std::vector<std::string> obtained;
    if (c.download) {
      m.download_url = server.url("/kelvoVpn-setup.exe");
      installer = tmp / "kelvoVpn-setup-1.4.0.exe";
      obtained = {"Downloading installer from " + *m.download_url, "Verifying installer checksum...",
                  "Installer downloaded and verified (0.0 MB)"};
    } else {
      installer = tools.write_installer(tmp / "kelvoVpn-setup.exe");
      ASSERT_EQ(::chown(installer.c_str(), USER, USER), 0);
      m.installer_path = installer.string();
      obtained = {"Installer sha256 verified"};
    }
    write_manifest(m);
    tools.swap_folder_during_stop(tmp, USER);

    UpdaterRun r = run({"--elevated-child", "--manifest", manifest_path.string()});
    const std::vector<std::string> lines = concat(
        {checked(), obtained, CLOSING, {"Installing " + installer.string(), "Installer finished", "Update completed"}});
    EXPECT_EQ(r.out, lines) << c.source;
    EXPECT_EQ(r.err, "") << c.source;
    EXPECT_EQ(r.status, 0) << c.source;
    EXPECT_EQ(tools.calls(), concat({polite_stops(), {INSTALLER_CALL, tasklist("kelvoVpn.exe")}})) << c.source;
    // The swap took place before the installer started: the account's
    // program has the installer's name, the checked file lies beside it.
    struct stat st {};
    ASSERT_EQ(::stat(installer.c_str(), &st), 0) << c.source;
    EXPECT_EQ(st.st_uid, USER) << c.source;
    EXPECT_EQ(read_text(installer), tools.swapped_script()) << c.source;
    EXPECT_EQ(read_text(installer.string() + ".away"), tools.installer_script()) << c.source;
  }
}

}  // namespace
}  // namespace kelvo::updater
