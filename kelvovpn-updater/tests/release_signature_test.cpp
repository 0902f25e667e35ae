/*
 * Tests release signature handling. signed_text builds the exact text that is signed from four
 * manifest fields, and decode_hex parses hex text. verify_release_signature decodes the manifest's
 * base64 signature, checks it against the build's release key over that text, and says one line on
 * success. Manifests come from signed_manifest and sign, which signs with another key when passed
 * true.
 */
#include "kelvo/updater/release_signature.hpp"

#include <gtest/gtest.h>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "updater_fixture.hpp"

namespace kelvo::updater {
namespace {

using namespace testing;

// An upper-case digest, so the lower-casing in the signed text is visible.
const std::string DIGEST = "AB" + std::string(62, 'c');

TEST(SignedText, FourLinesWithDefaults) {
  // Platform and channel default to windows and stable when absent. The four lines are joined by
  // line feeds with none at the end. Only the digest is trimmed and lower-cased: an empty platform
  // stays empty, and the version keeps its spaces.
  EXPECT_EQ(signed_text({.version = "1.4.0", .sha256 = DIGEST}), "windows\nstable\n1.4.0\nab" + std::string(62, 'c'));
  EXPECT_EQ(signed_text({.platform = "", .version = " 1.4 ", .sha256 = " " + DIGEST + "\t", .channel = "beta"}),
            "\nbeta\n 1.4 \nab" + std::string(62, 'c'));
}

TEST(DecodeHex, TheKeyRules) {
  // Surrounding whitespace is trimmed and both letter cases are accepted. Each pair is parsed as a
  // number that may carry a leading plus, so "+f" gives 0x0f.
  EXPECT_EQ(decode_hex(" 00fFa0\n"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  EXPECT_EQ(decode_hex("+f"), (std::vector<std::uint8_t>{0x0f}));
  EXPECT_EQ(failure_of([] { decode_hex("abc"); }), std::vector<std::string>{"invalid hex length"});
  EXPECT_EQ(failure_of([] { decode_hex("0g"); }),
            (std::vector<std::string>{"parse hex", "invalid digit found in string"}));
  // A pair that is one whole two-byte character fails as an invalid digit. A character split
  // across two pairs fails as invalid UTF-8 instead.
  EXPECT_EQ(failure_of([] { decode_hex("\xC3\xA9"); }),
            (std::vector<std::string>{"parse hex", "invalid digit found in string"}));
  EXPECT_EQ(failure_of([] { decode_hex("a\xC3\xA9" "b"); }),
            (std::vector<std::string>{"hex utf8", "invalid utf-8 sequence"}));
}

class ReleaseSignature : public ::testing::Test {
 protected:
  TempDir dir;
  // The log goes under this test's own folder, because a verified signature writes a line to it.
  ScopedEnv env{{{"LOCALAPPDATA", dir.path.string()}}};
};

TEST_F(ReleaseSignature, TheReleaseKeysSignatureIsVerifiedAndSaid) {
  UpdateManifest m = signed_manifest({.version = "1.4.0", .sha256 = DIGEST});
  // Whitespace around the base64 text is trimmed before decoding.
  m.signature = " " + *m.signature + "\n";
  ::testing::internal::CaptureStdout();
  verify_release_signature(m);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Release signature verified\n");
  EXPECT_EQ(read_text(dir.path / "KelvoVPN" / "updater.log"), "Release signature verified\n");
}

// Every signature that is not exactly the release key's over exactly these
// four fields fails, and nothing is said.
TEST_F(ReleaseSignature, AnythingElseFails) {
  const UpdateManifest m = signed_manifest({.version = "1.4.0", .sha256 = DIGEST});
  const std::vector<std::uint8_t> good = decode_base64(*m.signature);
  auto encoded = [](const std::vector<std::uint8_t>& bytes) { return base64(bytes); };
  std::vector<std::uint8_t> flipped = good;
  flipped[17] ^= 0x04;
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  // 64 bytes end in one digit and "==": that digit carries 4 unused bits.
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string noncanonical = *m.signature;
  char& last = noncanonical[noncanonical.size() - 3];
  // A canonical encoding leaves the unused bits zero, so the digit's index is a multiple of 16 and
  // setting bit 0 always changes it. The decoded bytes stay the same, but the text is no longer
  // canonical and the decoder rejects it.
  last = ALPHABET[ALPHABET.find(last) | 1];
  const std::vector<std::string> failed = {"signature verification failed"};
  struct Case {
    std::string name;
    UpdateManifest manifest;
    std::vector<std::string> chain;
  };
  auto with = [&](auto change) {
    UpdateManifest copy = m;
    change(copy);
    return copy;
  };
  // Text that fails to decode is wrapped in "decode release signature". Text that decodes but does
  // not verify, including wrong lengths, empty and oversized input, gives the single verification
  // failure. An absent signature is rejected before either.
  const std::vector<Case> cases = {
      {"absent", with([](auto& x) { x.signature.reset(); }), {"manifest signature is empty"}},
      {"one bit", with([&](auto& x) { x.signature = encoded(flipped); }), failed},
      {"other key", with([](auto& x) { x.signature = sign(signed_text(x), true); }), failed},
      {"63 bytes", with([&](auto& x) { x.signature = encoded({good.begin(), good.end() - 1}); }), failed},
      {"65 bytes", with([&](auto& x) { x.signature = encoded(longer); }), failed},
      {"empty", with([](auto& x) { x.signature = ""; }), failed},
      {"oversized", with([&](auto& x) { x.signature = encoded(std::vector<std::uint8_t>(1 << 20, 0x55)); }), failed},
      {"other version", with([](auto& x) { x.version = "1.4.1"; }), failed},
      {"other channel", with([](auto& x) { x.channel = "stable "; }), failed},
      {"platform named", with([](auto& x) { x.platform = "Windows"; }), failed},
      {"noncanonical", with([&](auto& x) { x.signature = noncanonical; }),
       {"decode release signature", "invalid standard base64"}},
      {"no padding", with([&](auto& x) { x.signature = m.signature->substr(0, m.signature->size() - 2); }),
       {"decode release signature", "invalid standard base64"}},
      {"space inside", with([&](auto& x) { x.signature = m.signature->substr(0, 40) + " " + m.signature->substr(40); }),
       {"decode release signature", "invalid standard base64"}},
      {"line break inside",
       with([&](auto& x) { x.signature = m.signature->substr(0, 40) + "\n" + m.signature->substr(40); }),
       {"decode release signature", "invalid standard base64"}},
      {"url alphabet", with([](auto& x) { x.signature = "-_8="; }),
       {"decode release signature", "invalid standard base64"}},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { verify_release_signature(c.manifest); }), c.chain) << c.name;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The location fields are not signed.
  UpdateManifest moved = m;
  moved.download_url = "https://elsewhere/x.exe";
  moved.app_exe_path = "/usr/bin/true";
  ::testing::internal::CaptureStdout();
  // An empty chain means the call returned without throwing.
  EXPECT_EQ(failure_of([&] { verify_release_signature(moved); }), std::vector<std::string>{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Release signature verified\n");
}

}  // namespace
}  // namespace kelvo::updater
