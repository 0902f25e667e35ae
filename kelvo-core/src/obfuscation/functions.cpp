#include "kelvo/core/obfuscation/functions.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"

namespace kelvo::core {

namespace {

// rotl(b, r) for a multiplier 2^r: the low byte of b * 2^r holds b << r and
// the high byte b >> (8 - r).
inline std::uint8_t rotate_by(std::uint8_t b, std::uint16_t multiplier) {
  // Example: b = 0x81, multiplier 4 (r = 2). Then t = 0x204, and the low byte 0x04 ORed with the
  // high byte 0x02 gives 0x06, which is rotl(0x81, 2).
  const auto t = static_cast<std::uint16_t>(b * multiplier);
  return static_cast<std::uint8_t>(t | (t >> 8));
}

// Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, then 0x40, then 0x80.
inline std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// o[i] = op(b[i], i mod period), as whole-period inner loops without a
// modulo or a branch per byte, so they vectorize.
template <class Op>
void periodic(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t period, Op op) {
  // Input and output must be distinct buffers: __restrict lets the compiler vectorize on that
  // promise.
  const std::uint8_t* __restrict src = in.data();
  std::uint8_t* __restrict dst = out.data();
  const std::size_t n = in.size();
  // With period 256 and n = 600, the chunks are 256, 256 and 88 bytes, and j restarts at 0 in
  // each.
  for (std::size_t base = 0; base < n; base += period) {
    const std::size_t len = std::min(period, n - base);
    const std::uint8_t* __restrict b = src + base;
    std::uint8_t* __restrict o = dst + base;
    for (std::size_t j = 0; j < len; ++j) o[j] = op(b[j], j);
  }
}

template <class Op>
void bytewise(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, Op op) {
  periodic(in, out, std::max<std::size_t>(in.size(), 1), [op](std::uint8_t b, std::size_t) { return op(b); });
}

void swap_neighbors(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::uint8_t* __restrict b = in.data();
  std::uint8_t* __restrict o = out.data();
  const std::size_t n = in.size();
  // Pairs (0,1), (2,3) and so on trade places, and an odd last byte stays put. Applying it twice
  // restores the input, so the table uses the forward form as its inverse.
  for (std::size_t j = 0; j + 1 < n; j += 2) {
    o[j] = b[j + 1];
    o[j + 1] = b[j];
  }
  if (n % 2 == 1) o[n - 1] = b[n - 1];
}

void reverse_buffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::uint8_t* __restrict b = in.data();
  std::uint8_t* __restrict o = out.data();
  const std::size_t n = in.size();
  // Eight bytes at a time: a byte-swapped word from the back is the reversed word at the front.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // With n = 10, the word b[2..9] is byte-swapped into o[0..7]; the tail loop then copies b[1]
    // and b[0] into o[8] and o[9].
    std::memcpy(&w, b + n - 8 - i, 8);
    w = __builtin_bswap64(w);
    std::memcpy(o + i, &w, 8);
  }
  for (; i < n; ++i) o[i] = b[n - 1 - i];
}

// Output = in[h..] ++ in[..h].
void rotate_at(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t h) {
  const std::size_t n = in.size();
  if (n == 0) return;
  std::memcpy(out.data(), in.data() + h, n - h);
  std::memcpy(out.data() + (n - h), in.data(), h);
}

template <std::size_t Index, bool Forward>
Bytes apply_one(std::span<const std::uint8_t> input, std::span<const std::uint8_t> layer_key, const FnInitor& initor) {
  // The key stream, and the inverted table for the substitution inverse, are rebuilt for every
  // call and sized to this input.
  const KeyStream stream(layer_key, input.size());
  const SubstitutionTable inverse =
      Index == 9 && !Forward ? inverse_table(initor.substitution_table) : SubstitutionTable{};
  Bytes out(input.size());
  run_transform(Index, Forward, input, out, LayerMaterial{stream, initor, inverse});
  return out;
}

}  // namespace

SubstitutionTable inverse_table(const SubstitutionTable& t) {
  SubstitutionTable u{};
  // Needs t to be a permutation: u[t[j]] = j makes u undo t, so t[5] = 9 gives u[9] = 5.
  for (std::size_t j = 0; j < t.size(); ++j) u[t[j]] = static_cast<std::uint8_t>(j);
  return u;
}

KeyStream::KeyStream(std::span<const std::uint8_t> key, std::size_t needed) {
  if (key.empty()) return;
  // Each entry depends on the key byte and on the position mod 256, so the pattern repeats every
  // lcm(key length, 256) bytes: a 32-byte key gives 256, a 3-byte key gives 768. Only as many
  // entries as the input needs are built.
  const std::size_t full = std::lcm(key.size(), std::size_t{256});
  const std::size_t len = std::min(full, needed);
  key_.resize(len);
  rotl_.resize(len);
  rotr_.resize(len);
  shl_.resize(len);
  shr_.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t k = key[i % key.size()];
    const unsigned r = rotation_count(k);
    const unsigned s = rotation_count(static_cast<std::uint8_t>(k + i));  // position enters mod 256
    key_[i] = k;
    rotl_[i] = static_cast<std::uint16_t>(1u << r);
    // A multiplier of 2^(8 - r) rotates right by r. When r = 0 it is 256, which puts b in the high
    // byte, so rotate_by returns b unchanged.
    rotr_[i] = static_cast<std::uint16_t>(1u << (8 - r));
    shl_[i] = static_cast<std::uint16_t>(1u << s);
    shr_[i] = static_cast<std::uint16_t>(1u << (8 - s));
  }
}

bool uses_layer_key(std::size_t index) { return index == 0 || index == 4 || index == 5 || index == 8; }

void run_transform(std::size_t index, bool forward, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                   const LayerMaterial& m) {
  const KeyStream& s = m.stream;
  // An empty input passes even with an empty key, since no position is read.
  if (uses_layer_key(index) && s.period() == 0 && !in.empty()) {
    throw Error(fmt::format("obfuscation function {} needs a non-empty layer key", index));
  }
  const std::size_t p = s.period();
  switch (index) {
    case 0:
      if (forward) {
        // Forward rotates left by the key-derived amount and then XORs the key byte. The inverse
        // undoes the two steps in reverse order: XOR first, then rotate right by the same amount.
        periodic(in, out, p, [k = s.key(), r = s.rotl()](std::uint8_t b, std::size_t j) {
          return static_cast<std::uint8_t>(rotate_by(b, r[j]) ^ k[j]);
        });
      } else {
        periodic(in, out, p, [k = s.key(), r = s.rotr()](std::uint8_t b, std::size_t j) {
          return rotate_by(static_cast<std::uint8_t>(b ^ k[j]), r[j]);
        });
      }
      return;
    case 1: swap_neighbors(in, out); return;
    case 2: reverse_buffer(in, out); return;
    case 3: {
      const std::size_t h = in.size() / 2;
      // Forward rotates at n / 2 and the inverse at n minus that: for n = 5, abcde becomes cdeab,
      // and rotating cdeab at 3 gives abcde back.
      rotate_at(in, out, forward ? h : in.size() - h);
      return;
    }
    case 4:
      periodic(in, out, p, [r = forward ? s.rotl() : s.rotr()](std::uint8_t b, std::size_t j) {
        return rotate_by(b, r[j]);
      });
      return;
    case 5:
      periodic(in, out, p, [k = s.key()](std::uint8_t b, std::size_t j) { return static_cast<std::uint8_t>(b ^ k[j]); });
      return;
    case 6: bytewise(in, out, [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); }); return;
    case 7: bytewise(in, out, reverse_bits); return;
    case 8:
      // Like function 4, but the amounts come from the key byte plus its position, so equal key
      // bytes at different positions rotate differently.
      periodic(in, out, p, [r = forward ? s.shift_left() : s.shift_right()](std::uint8_t b, std::size_t j) {
        return rotate_by(b, r[j]);
      });
      return;
    case 9: {
      const std::uint8_t* t = forward ? m.initor.substitution_table.data() : m.inverse_substitution.data();
      bytewise(in, out, [t](std::uint8_t b) { return t[b]; });
      return;
    }
    case 10: {
      // The inverse adds the negation mod 256: forward value 200 gives 56 back, since 200 + 56 =
      // 256.
      const std::uint8_t v = forward ? m.initor.random_value : static_cast<std::uint8_t>(-m.initor.random_value);
      bytewise(in, out, [v](std::uint8_t b) { return static_cast<std::uint8_t>(b + v); });
      return;
    }
    default: throw Error(fmt::format("no obfuscation function {}", index));
  }
}

// Entry i wraps transform i. Functions 1, 2, 5, 6 and 7 undo themselves, so their entries use the
// forward function as their inverse too.
std::vector<ObfuscationFunction> build_function_table() {
  return {
      {apply_one<0, true>, apply_one<0, false>, "bitwise_rotation_and_xor", true},
      {apply_one<1, true>, apply_one<1, true>, "swap_neighboring_bytes", false},
      {apply_one<2, true>, apply_one<2, true>, "reverse_buffer", false},
      {apply_one<3, true>, apply_one<3, false>, "divide_and_swap", false},
      {apply_one<4, true>, apply_one<4, false>, "circular_shift", true},
      {apply_one<5, true>, apply_one<5, true>, "xor_with_key", true},
      {apply_one<6, true>, apply_one<6, true>, "bitwise_not", false},
      {apply_one<7, true>, apply_one<7, true>, "reverse_bits", false},
      {apply_one<8, true>, apply_one<8, false>, "shift_bits", true},
      {apply_one<9, true>, apply_one<9, false>, "substitution", true},
      {apply_one<10, true>, apply_one<10, false>, "add_random_value", true},
  };
}

}  // namespace kelvo::core
