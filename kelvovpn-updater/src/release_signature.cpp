/*
 * Checks the manifest's Ed25519 release signature with OpenSSL against the built-in
 * RELEASE_PUBLIC_KEY_HEX key. The signed message is signed_text, four manifest fields joined by
 * newlines. The signature is base64, the key is hex decoded by decode_hex, and any decode or
 * verification failure throws before the "verified" line is printed.
 */
#include "kelvo/updater/release_signature.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "kelvo/common/encoding.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/text.hpp"
#include "kelvo/updater/console.hpp"
#include "kelvo/updater/settings.hpp"

namespace kelvo::updater {

namespace {

constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";

// One byte from its two-character text, read as an unsigned base-16 number
// that may carry a "+" sign.
std::uint8_t parse_hex_byte(std::string_view pair) {
  // "3a" gives 3 * 16 + 10 = 58. Each remaining character must be a hex digit.
  if (pair.starts_with('+')) pair.remove_prefix(1);
  unsigned value = 0;
  if (pair.empty()) throw Error(std::string(INVALID_DIGIT));
  for (char c : pair) {
    int digit = hex_digit_value(c);
    if (digit < 0) throw Error(std::string(INVALID_DIGIT));
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint8_t>(value);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                    std::string_view message) {
  // A key or signature of any other size fails the check instead of throwing.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 signs the whole message at once, so no digest is given and a single DigestVerify call
  // checks it.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::string signed_text(const UpdateManifest& manifest) {
  // The result looks like "windows\nstable\n1.2.3\n" followed by the lowercased digest, with no
  // final newline. A missing platform or channel takes these defaults, so the signature must have
  // been made over them.
  return fmt::format("{}\n{}\n{}\n{}", manifest.platform.value_or("windows"), manifest.channel.value_or("stable"),
                     manifest.version, ascii_lowercase(trim_white_space(manifest.sha256)));
}

std::vector<std::uint8_t> decode_hex(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() % 2 != 0) throw Error("invalid hex length");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view pair = text.substr(i, 2);
    // Each two-byte slice must be valid UTF-8 on its own, so a multi-byte character is rejected
    // here rather than read as digits.
    if (!is_utf8(pair)) throw Error("invalid utf-8 sequence").context("hex utf8");
    bytes.push_back(with_context("parse hex", [&] { return parse_hex_byte(pair); }));
  }
  return bytes;
}

void verify_release_signature(const UpdateManifest& manifest) {
  if (!manifest.signature) throw Error("manifest signature is empty");
  std::vector<std::uint8_t> signature = with_context(
      "decode release signature", [&] { return decode_base64(trim_white_space(*manifest.signature)); });
  std::vector<std::uint8_t> key =
      with_context("decode release public key", [&] { return decode_hex(RELEASE_PUBLIC_KEY_HEX); });
  if (!ed25519_verify(key, signature, signed_text(manifest))) throw Error("signature verification failed");
  say("Release signature verified");
}

}  // namespace kelvo::updater
