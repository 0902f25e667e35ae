// ChaCha20-Poly1305 (RFC 8439) under one key, driven as its two primitives:
// a ChaCha20 context keyed once, so that each message only brings its nonce,
// and Poly1305 keyed afresh for every message from the nonce's block 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace kelvo {

class ChaCha20Poly1305 {
 public:
  static constexpr std::size_t KEY_LEN = 32;
  static constexpr std::size_t NONCE_LEN = 12;
  static constexpr std::size_t TAG_LEN = 16;
  using Nonce = std::span<const std::uint8_t, NONCE_LEN>;

  // An internal failure when the library cannot set ChaCha20 up.
  explicit ChaCha20Poly1305(std::span<const std::uint8_t, KEY_LEN> key);

  // Encrypts the text area[at, at + n) in place and writes its tag over the
  // TAG_LEN bytes behind it; `ad` lies outside the area. With 64 bytes in
  // front of the text and, behind it, the rounding of the text up to whole
  // 64-byte blocks, those bytes are borrowed for one cipher call over the
  // key block and the text, and put back. False when the area cannot hold
  // text and tag or the library fails.
  bool seal(Nonce nonce, std::span<const std::uint8_t> ad, std::span<std::uint8_t> area, std::size_t at,
            std::size_t n);
  // Opens `sealed` (ciphertext ++ tag) into the first sealed.size() - TAG_LEN
  // bytes of `out`, which are the ciphertext's own bytes or apart from them.
  // The tag is checked before anything is decrypted: false when it does not
  // verify, `sealed` is shorter than a tag or `out` too short, and then `out`
  // is left as it was.
  bool open(Nonce nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
            std::span<std::uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  // Freeing the context wipes its copy of the key.
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace kelvo
