/*
 * Gives the updater's tests their shared tools: a folder per test, text and script files, SHA-256
 * and base64 text, and Ed25519 signatures. signed_manifest passes signed_text through sign, which
 * uses the test release key read from the PEM file the build names, or a key made for the call to
 * stand for a wrong signer. ScopedEnv clears the variables an updater run reads, sets the test's
 * own, and puts every earlier value back when it ends.
 */
#include "updater_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/json_write.hpp"
#include "kelvo/updater/release_signature.hpp"

namespace kelvo::updater::testing {

namespace {

// Everything an updater run takes from its environment.
constexpr const char* UPDATER_ENVIRONMENT[] = {
    "LOCALAPPDATA", "TMPDIR",      "ProgramFiles", "ProgramW6432", "http_proxy", "HTTP_PROXY", "https_proxy",
    "HTTPS_PROXY",  "all_proxy",   "ALL_PROXY",    "no_proxy",     "NO_PROXY"};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey test_release_key() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(KELVO_UPDATER_TEST_KEY, "r"), &std::fclose);
  if (!file) throw std::runtime_error("cannot open the test release key");
  Pkey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("cannot read the test release key");
  return key;
}

Pkey fresh_key() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                             &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  return Pkey(key);
}

}  // namespace

// The process id and the test's name keep parallel test processes, and the tests of one process,
// out of each other's folders; remove_all first clears whatever a run with the same name left
// behind.
TempDir::TempDir()
    : path(fs::temp_directory_path() /
           fmt::format("kelvo-updater-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
  fs::remove_all(path);
  fs::create_directories(path);
}

TempDir::~TempDir() {
  // The error-code form keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_script(const fs::path& path, std::string_view body) {
  write_text(path, fmt::format("#!/bin/sh\n{}", body));
  // The owner may write, and everyone may read and run it, so the script can be started as a
  // program.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Splits on '\n' alone, keeping empty inner lines but adding none for a final newline: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return hex_lower(digest);
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus the terminating zero that
  // EVP_EncodeBlock writes and pop_back drops: a 64-byte signature gives 4 × 22 + 1 = 89, then 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.pop_back();
  return out;
}

std::string sign(std::string_view text, bool other_key) {
  Pkey key = other_key ? fresh_key() : test_release_key();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t len = signature.size();
  // Ed25519 signs the message whole, so no digest is named and the one-shot EVP_DigestSign is
  // used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  return base64(signature);
}

UpdateManifest signed_manifest(UpdateManifest manifest) {
  manifest.signature = sign(signed_text(manifest));
  return manifest;
}

std::string to_json(const UpdateManifest& manifest) { return json::to_json(manifest); }

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  auto set = [&](const std::string& name, const std::optional<std::string>& value) {
    // Only the first change to a name saves its value, so a name cleared above and also given by
    // the test goes back to its value from before the object, not to the cleared state.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  };
  // Clearing comes first so that any value the test gives overrides it.
  for (const char* name : UPDATER_ENVIRONMENT) set(name, std::nullopt);
  for (const auto& [name, value] : values) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace kelvo::updater::testing
