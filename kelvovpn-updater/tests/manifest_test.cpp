/*
 * Tests manifest handling in the order the updater uses it. read_manifest parses a JSON file into
 * an UpdateManifest, given either as an object with named fields or as a nine-element array in
 * field order. check_manifest then validates the parsed fields and throws at the first rule that
 * fails. download_candidates turns the location fields into the ordered list of URLs to try, and
 * sanitize_version maps a version to a string of safe characters. Failures are compared as Error
 * chains, an outer context followed by its cause, and an empty chain means the call returned
 * normally.
 */
#include "kelvo/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/updater/settings.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;

// A 64-character lower-case hex digest, the exact length check_manifest requires.
const std::string DIGEST = "ab" + std::string(62, '0');

TEST(ManifestRead, ObjectPositionalAndByteOrderMark) {
  TempDir dir;
  const UpdateManifest full{"C:\\setup.exe", "https://dl/x.exe", "/x.exe", "C:\\app.exe", "win",
                            "1.4.0",         DIGEST,             "beta",   "c2ln"};
  const std::string object = R"({"installer_path":"C:\\setup.exe","download_url":"https://dl/x.exe",)"
                             R"("download_path":"/x.exe","app_exe_path":"C:\\app.exe","platform":"win",)"
                             R"("version":"1.4.0","sha256":")" + DIGEST + R"(","channel":"beta",)"
                             R"("signature":"c2ln","unknown":[1,{"a":null}]})";
  const std::string array = R"(["C:\\setup.exe","https://dl/x.exe","/x.exe","C:\\app.exe","win","1.4.0",")" +
                            DIGEST + R"(","beta","c2ln"])";
  // Every form must yield the same manifest: the named object with an extra unknown field, which
  // is ignored, the positional array, the object after a UTF-8 byte order mark, and the array
  // surrounded by whitespace.
  for (const std::string& text : {object, array, "\xEF\xBB\xBF" + object, " \r\n\t" + array + "\n "}) {
    write_text(dir.path / "m.json", text);
    EXPECT_EQ(read_manifest((dir.path / "m.json").string()), full) << text;
  }
  // Absent and null optional fields are both absent.
  write_text(dir.path / "m.json", R"({"version":"1","sha256":"s","platform":null})");
  EXPECT_EQ(read_manifest((dir.path / "m.json").string()), (UpdateManifest{.version = "1", .sha256 = "s"}));
  // In the positional form the nine slots follow the member order of UpdateManifest, so version
  // and sha256 are the sixth and seventh.
  write_text(dir.path / "m.json", R"([null,null,null,null,null,"1","s",null,null])");
  EXPECT_EQ(read_manifest((dir.path / "m.json").string()), (UpdateManifest{.version = "1", .sha256 = "s"}));
}

TEST(ManifestRead, EveryMalformedFileFailsWithItsReason) {
  TempDir dir;
  const std::string path = (dir.path / "m.json").string();
  const std::string read = "read manifest " + path;
  const std::string parse = "parse update manifest";
  struct Case {
    std::string text;
    std::vector<std::string> chain;
  };
  // Each parse message carries a one-based line and column. A missing field is reported at the
  // closing brace, for example column 14 for the 14-character {"sha256":"s"}. One leading byte
  // order mark is skipped, but a second one fails at column 1, and empty input reports column 0.
  const std::vector<Case> cases = {
      {R"({"sha256":"s"})", {parse, "missing field `version` at line 1 column 14"}},
      {R"({"version":"1"})", {parse, "missing field `sha256` at line 1 column 15"}},
      {R"({"version":"1","sha256":"s","version":"1"})", {parse, "duplicate field `version` at line 1 column 37"}},
      {R"({"version":1,"sha256":"s"})", {parse, "invalid type: integer `1`, expected a string at line 1 column 12"}},
      {R"({"version":"1","sha256":"s","signature":false})",
       {parse, "invalid type: boolean `false`, expected a string at line 1 column 45"}},
      {R"({"version":"1","sha256":"s"} x)", {parse, "trailing characters at line 1 column 30"}},
      {R"({"version":"1","sha256":"s"}{})", {parse, "trailing characters at line 1 column 29"}},
      {R"([null,null,null,null,null,"1","s",null])",
       {parse, "invalid length 8, expected struct UpdateManifest with 9 elements at line 1 column 39"}},
      {R"([null,null,null,null,null,"1","s",null,null,null])", {parse, "trailing characters at line 1 column 45"}},
      {R"("1.4.0")", {parse, "invalid type: string \"1.4.0\", expected struct UpdateManifest at line 1 column 7"}},
      {"", {parse, "EOF while parsing a value at line 1 column 0"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", {parse, "expected value at line 1 column 1"}},
      {"{\"version\":\"1\xff\",\"sha256\":\"s\"}", {parse, "invalid unicode code point at line 1 column 15"}},
      {"{\"version\":\"1\",\n\"sha256\":\"s\",\n\"channel\":7}",
       {parse, "invalid type: integer `7`, expected a string at line 3 column 11"}},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(failure_of([&] { read_manifest(path); }), c.chain) << c.text;
  }
  // Read errors wrap the operating system's message under "read manifest <path>". The file is also
  // capped at 16777216 bytes, which /dev/zero, endless when read, exceeds.
  EXPECT_EQ(failure_of([&] { read_manifest((dir.path / "none.json").string()); }),
            (std::vector<std::string>{"read manifest " + (dir.path / "none.json").string(),
                                      "No such file or directory (os error 2)"}));
  EXPECT_EQ(failure_of([&] { read_manifest(dir.path.string()); }),
            (std::vector<std::string>{"read manifest " + dir.path.string(), "Is a directory (os error 21)"}));
  EXPECT_EQ(failure_of([&] { read_manifest("/dev/zero"); }),
            (std::vector<std::string>{"read manifest /dev/zero", "the manifest exceeds 16777216 bytes"}));
}

// Each case changes a manifest that passes, and names the first check that
// fails, or none.
TEST(ManifestChecks, InOrderWithTheirMessages) {
  TempDir dir;
  const std::string installer = (dir.path / "setup.EXE").string();
  write_text(installer, "");
  const UpdateManifest good{.download_url = "https://dl.example/setup.exe", .version = "1.4.0", .sha256 = DIGEST,
                            .signature = "c2ln"};
  struct Case {
    std::string name;
    std::function<void(UpdateManifest&)> change;
    std::string failure;  // empty: passes
  };
  // These cases fix part of the check order: the version before the digest, and the location
  // before the signature. Unicode spaces count as blank, digests may use either letter case, and
  // the .exe test ignores case, since setup.EXE passes. Beside an existing installer_path the
  // download_url is not checked, so ftp passes there.
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, ""},
      {"blank version", [](auto& m) { m.version = " \u3000\t"; }, "manifest version is empty"},
      {"version with a space first", [](auto& m) { m.version = " 1.4"; }, ""},
      {"upper-case digest", [](auto& m) { m.sha256 = "AB" + std::string(62, 'F'); }, ""},
      {"digest with a space", [](auto& m) { m.sha256 = DIGEST.substr(1) + " "; }, "manifest sha256 is not a 64-char hex digest"},
      {"63 digits", [](auto& m) { m.sha256 = DIGEST.substr(1); }, "manifest sha256 is not a 64-char hex digest"},
      {"65 digits", [](auto& m) { m.sha256 = DIGEST + "0"; }, "manifest sha256 is not a 64-char hex digest"},
      {"a g", [](auto& m) { m.sha256 = "g" + DIGEST.substr(1); }, "manifest sha256 is not a 64-char hex digest"},
      {"blank version before bad digest", [](auto& m) { m.version = ""; m.sha256 = ""; }, "manifest version is empty"},
      {"local installer", [&](auto& m) { m.installer_path = installer; m.download_url = "ftp://x"; }, ""},
      {"empty installer path", [](auto& m) { m.installer_path = ""; }, "installer_path must be absolute"},
      {"relative installer", [](auto& m) { m.installer_path = "setup.exe"; }, "installer_path must be absolute"},
      {"not an exe", [&](auto& m) { m.installer_path = installer + ".msi"; }, "installer_path must point to an .exe installer"},
      {"missing installer", [&](auto& m) { m.installer_path = (dir.path / "gone.exe").string(); },
       "installer does not exist: " + (dir.path / "gone.exe").string()},
      {"bad url", [](auto& m) { m.download_url = "ftp://dl/x.exe"; }, "download_url must be an http(s) URL"},
      {"path alone", [](auto& m) { m.download_url.reset(); m.download_path = "/x.exe"; }, ""},
      {"both blank", [](auto& m) { m.download_url = " "; m.download_path = ""; },
       "manifest missing installer_path and download_url/download_path"},
      {"no location", [](auto& m) { m.download_url.reset(); }, "manifest missing installer_path and download_url/download_path"},
      {"no signature", [](auto& m) { m.signature.reset(); }, "manifest signature is empty"},
      {"blank signature", [](auto& m) { m.signature = "   "; }, "manifest signature is empty"},
      {"location before signature", [](auto& m) { m.download_url.reset(); m.signature.reset(); },
       "manifest missing installer_path and download_url/download_path"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the passing manifest, so no change leaks into the next
    // case.
    UpdateManifest m = good;
    c.change(m);
    std::vector<std::string> expected;
    if (!c.failure.empty()) expected = {c.failure};
    EXPECT_EQ(failure_of([&] { check_manifest(m); }), expected) << c.name;
  }
}

TEST(DownloadCandidates, OrderTrimAndNeighbours) {
  const std::string backend(BACKEND_BASE_URL), storage(RELEASE_STORAGE_BASE_URL);
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> path;
    std::vector<std::string> urls;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {" https://dl/x.exe \n", std::nullopt, {"https://dl/x.exe"}, ""},
      {"http://", std::nullopt, {"http://"}, ""},
      {std::nullopt, " /v/x.exe ", {backend + "/v/x.exe", storage + "/v/x.exe"}, ""},
      {"https://dl/x.exe", "/x.exe", {"https://dl/x.exe", backend + "/x.exe", storage + "/x.exe"}, ""},
      {backend + "/x.exe", "/x.exe", {backend + "/x.exe", storage + "/x.exe"}, ""},  // a neighbour twice
      {storage + "/x.exe", "/x.exe", {storage + "/x.exe", backend + "/x.exe", storage + "/x.exe"}, ""},
      {"", "  ", {}, ""},
      {"/a b?c", std::nullopt, {}, "download_url must be an http(s) URL"},
      {"HTTPS://dl/x.exe", std::nullopt, {}, "download_url must be an http(s) URL"},
      {"ftp://dl/x.exe", "x.exe", {}, "download_url must be an http(s) URL"},
      {std::nullopt, "x.exe", {}, "download_path must start with /"},
  };
  for (const auto& c : cases) {
    UpdateManifest m{.download_url = c.url, .download_path = c.path};
    if (c.failure.empty()) {
      // The streamed values label a failing case, with - standing for an absent field.
      EXPECT_EQ(download_candidates(m), c.urls) << c.url.value_or("-") << " " << c.path.value_or("-");
    } else {
      EXPECT_EQ(failure_of([&] { download_candidates(m); }), std::vector<std::string>{c.failure});
    }
  }
}

// Letters, digits, dot, hyphen and underscore are kept. Every other character becomes one
// underscore per code point, not per byte, as the two-byte, three-byte and four-byte UTF-8
// sequences below show.
TEST(SanitizeVersion, OneSafeCharacterForEach) {
  EXPECT_EQ(sanitize_version("1.4.0-beta_2"), "1.4.0-beta_2");
  EXPECT_EQ(sanitize_version("1.4 rc/1"), "1.4_rc_1");
  EXPECT_EQ(sanitize_version("2.0+\xC3\xA9"), "2.0__");
  EXPECT_EQ(sanitize_version(" ..\\..:\xF0\x9F\x98\x80\xE2\x82\xAC"), "_.._..___");
  EXPECT_EQ(sanitize_version(""), "");
}

}  // namespace
}  // namespace kelvo::updater
