// One path's obfuscation: its chain of transforms over the sealed packet,
// framed by a pad count and 1 to max_padding random bytes.
//
// Obfuscated body: pad count n (1 byte) ++ transformed packet ++ n random bytes.
// The relay uses the same parameters in both directions of the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/core/obfuscation/functions.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/core/types.hpp"

namespace kelvo::core {

struct ObfuscationParams {
  Bytes key;                               // 32 random bytes, the base of the layer keys
  std::uint8_t layers = 0;                 // number of layer keys
  std::uint8_t max_padding = 0;            // upper bound of the padding
  std::vector<std::size_t> function_combo; // applied in list order; 11 and above are skipped
  FnInitor fn_initor;
};

FnInitor new_fn_initor();
// Layer j: LK_j[i] = key[i] + (j * M mod 256) + i, all mod 256.
std::vector<Bytes> derive_layer_keys(std::span<const std::uint8_t> key, std::size_t layers);

class Obfuscator {
 public:
  // Parameters whose chain needs a layer key they do not have (no layers, or
  // an empty key under a key-taking function) are refused with an Error.
  explicit Obfuscator(ObfuscationParams params);

  const ObfuscationParams& params() const { return params_; }
  const std::vector<Bytes>& layer_keys() const { return layer_keys_; }

 private:
  friend bool obfuscate_in_place(const Obfuscator&, PacketBuffer&);
  friend bool deobfuscate_in_place(const Obfuscator&, PacketBuffer&);

  struct Step {
    std::size_t function;
    std::size_t layer;
  };
  // Runs the steps forward (or backward, inverted) from `in` into `out`,
  // which may be the same bytes.
  void run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool forward) const;

  ObfuscationParams params_;
  std::vector<Bytes> layer_keys_;
  std::vector<KeyStream> streams_;  // one per layer key
  SubstitutionTable inverse_substitution_{};
  std::vector<Step> steps_;         // the chain without skipped indices
};

// In place: the pad count goes in front of the data and the padding behind
// it, or both come off. False, with the buffer unchanged, when the room for
// them is not there, or the body is shorter than 2 bytes or its pad count
// exceeds the rest.
bool obfuscate_in_place(const Obfuscator& obfuscator, PacketBuffer& packet);
bool deobfuscate_in_place(const Obfuscator& obfuscator, PacketBuffer& body);

}  // namespace kelvo::core
