// The eleven reversible byte transforms of the traffic obfuscation. The
// relay implements the same transforms under the same indices, so both the
// index order and each transform's exact behaviour are protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo/core/types.hpp"

namespace kelvo::core {

// The two fixed values of the scheme shared with the relay: the multiplier
// that spreads the layer keys apart, and the rotation count (1 to 7) that a
// key byte selects for the rotating transforms.
inline constexpr std::uint8_t LAYER_KEY_MULTIPLIER = 0x9D;
constexpr unsigned rotation_count(std::uint8_t x) { return 1 + x % 7; }

inline constexpr std::size_t FUNCTION_COUNT = 11;

using SubstitutionTable = std::array<std::uint8_t, 256>;

// Material of the two table-driven transforms (9 and 10).
struct FnInitor {
  SubstitutionTable substitution_table{};  // a permutation of 0..255
  std::uint8_t random_value = 0;
};

// U with U[T[j]] = j; an entry that no j sets stays 0.
SubstitutionTable inverse_table(const SubstitutionTable& t);

// The per-position material of one layer key, computed once: position i uses
// entry i mod period(), and the period covers both the key's own period and
// the 256 of the position that shift_bits adds to each key byte.
class KeyStream {
 public:
  // `needed` bounds the stream for a one-off use on an input of that length.
  explicit KeyStream(std::span<const std::uint8_t> key, std::size_t needed = SIZE_MAX);

  std::size_t period() const { return key_.size(); }
  const std::uint8_t* key() const { return key_.data(); }
  // Rotations as 16-bit multipliers: rotl(b, r) is the low byte ORed with the
  // high byte of b * 2^r, a form the compiler turns into vector multiplies.
  const std::uint16_t* rotl() const { return rotl_.data(); }
  const std::uint16_t* rotr() const { return rotr_.data(); }
  const std::uint16_t* shift_left() const { return shl_.data(); }
  const std::uint16_t* shift_right() const { return shr_.data(); }

 private:
  std::vector<std::uint8_t> key_;
  std::vector<std::uint16_t> rotl_, rotr_, shl_, shr_;
};

// Everything one transform step may draw on.
struct LayerMaterial {
  const KeyStream& stream;
  const FnInitor& initor;
  const SubstitutionTable& inverse_substitution;
};

// Whether transform `index` takes bytes of the layer key (it needs a non-empty one).
bool uses_layer_key(std::size_t index);

// Runs transform `index` forward or backward from `in` into `out` (same
// length, distinct buffers).
void run_transform(std::size_t index, bool forward, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                   const LayerMaterial& material);

struct ObfuscationFunction {
  using Fn = Bytes (*)(std::span<const std::uint8_t> input, std::span<const std::uint8_t> layer_key,
                       const FnInitor& initor);
  Fn forward = nullptr;
  Fn inverse = nullptr;
  std::string_view name;
  bool keyed = false;
};

// The eleven functions in index order.
std::vector<ObfuscationFunction> build_function_table();

}  // namespace kelvo::core
