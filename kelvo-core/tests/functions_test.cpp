#include "kelvo/core/obfuscation/functions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "kelvo/common/error.hpp"
#include "kelvo/core/obfuscation/obfuscator.hpp"

namespace kelvo::core {
namespace {

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The cast back to 8 bits drops the bits shifted past bit 7, leaving only the rotated byte.
std::uint8_t rotl(std::uint8_t b, unsigned r) { return static_cast<std::uint8_t>(b << r | b >> (8 - r)); }

// The keyed transforms written byte by byte, as the relay's description reads.
Bytes reference_forward(size_t index, const Bytes& b, const Bytes& key) {
  Bytes o(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    // The key repeats every key.size() bytes; with a 5-byte key, byte 7 takes key byte 2.
    const std::uint8_t k = key[i % key.size()];
    switch (index) {
      case 0: o[i] = rotl(b[i], rotation_count(k)) ^ k; break;
      case 4: o[i] = rotl(b[i], rotation_count(k)); break;
      case 5: o[i] = b[i] ^ k; break;
      // Only function 8 adds the byte's position to the key byte, truncated to 8 bits, which is
      // why lengths past 256 are tested.
      case 8: o[i] = rotl(b[i], rotation_count(static_cast<std::uint8_t>(k + i))); break;
    }
  }
  return o;
}

TEST(ObfuscationFunctions, TableOrderNamesAndFlags) {
  const auto table = build_function_table();
  const std::pair<const char*, bool> expected[] = {
      {"bitwise_rotation_and_xor", true}, {"swap_neighboring_bytes", false}, {"reverse_buffer", false},
      {"divide_and_swap", false},         {"circular_shift", true},         {"xor_with_key", true},
      {"bitwise_not", false},             {"reverse_bits", false},          {"shift_bits", true},
      {"substitution", true},             {"add_random_value", true},
  };
  ASSERT_EQ(table.size(), std::size(expected));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first);
    EXPECT_EQ(table[i].keyed, expected[i].second) << i;
  }
}

// A fresh initor and a 32-byte key serve every function; each result must keep the input length,
// and the inverse must restore the input exactly.
TEST(ObfuscationFunctions, EveryInverseUndoesItsForward) {
  std::mt19937 rng(7);
  const auto table = build_function_table();
  const Bytes key = random_bytes(rng, 32);
  const FnInitor init = new_fn_initor();
  for (size_t f = 0; f < table.size(); ++f) {
    for (size_t len = 0; len <= 300; ++len) {
      const Bytes x = random_bytes(rng, len);
      const Bytes y = table[f].forward(x, key, init);
      ASSERT_EQ(y.size(), len);
      ASSERT_EQ(table[f].inverse(y, key, init), x) << table[f].name << " length " << len;
    }
  }
}

TEST(ObfuscationFunctions, KnownAnswers) {
  const auto table = build_function_table();
  const Bytes key(32, 0);
  // Only random_value is set per case; none of the functions in these cases reads the substitution
  // table.
  FnInitor init;
  struct Case {
    size_t index;
    bool forward;
    std::uint8_t random_value;
    Bytes in, out;
  };
  // divide_and_swap moves the first half, rounded down, behind the rest, so {1,2,3,4,5} splits
  // after 2 bytes, and for even lengths it is its own inverse. add_random_value adds modulo 256,
  // so 0xFF plus 1 gives 0x00.
  const Case cases[] = {
      {1, true, 0, {1, 2, 3}, {2, 1, 3}},
      {1, true, 0, {9}, {9}},
      {1, true, 0, {1, 2, 3, 4}, {2, 1, 4, 3}},
      {2, true, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {3, true, 0, {1, 2, 3, 4, 5}, {3, 4, 5, 1, 2}},
      {3, false, 0, {3, 4, 5, 1, 2}, {1, 2, 3, 4, 5}},
      {3, true, 0, {1, 2, 3, 4}, {3, 4, 1, 2}},
      {3, false, 0, {1, 2, 3, 4}, {3, 4, 1, 2}},
      {6, true, 0, {0x00, 0xF0}, {0xFF, 0x0F}},
      {7, true, 0, {0x01, 0x0F, 0x80, 0xA5}, {0x80, 0xF0, 0x01, 0xA5}},
      {10, true, 0, {0x00, 0xFF, 0x7E}, {0x00, 0xFF, 0x7E}},
      {10, true, 1, {0x00, 0xFF, 0x7E}, {0x01, 0x00, 0x7F}},
      {10, false, 1, {0x01, 0x00}, {0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    init.random_value = c.random_value;
    const auto& fn = table[c.index];
    EXPECT_EQ((c.forward ? fn.forward : fn.inverse)(c.in, key, init), c.out) << fn.name;
  }
  // Every function, keyed or not, maps an empty input to an empty output.
  for (const auto& fn : table) EXPECT_TRUE(fn.forward({}, key, init).empty()) << fn.name;
}

TEST(ObfuscationFunctions, KeyedTransformsMatchTheBytewiseDefinition) {
  std::mt19937 rng(11);
  const auto table = build_function_table();
  const FnInitor init = new_fn_initor();
  // Lengths past 32 (key reuse) and past 256 (shift_bits' position wraps).
  for (size_t key_len : {size_t{32}, size_t{5}}) {
    const Bytes key = random_bytes(rng, key_len);
    for (size_t len : {size_t{1}, size_t{31}, size_t{33}, size_t{255}, size_t{257}, size_t{600}, size_t{1400}}) {
      const Bytes x = random_bytes(rng, len);
      for (size_t f : {0, 4, 5, 8}) {
        EXPECT_EQ(table[f].forward(x, key, init), reference_forward(f, x, key))
            << table[f].name << " key " << key_len << " length " << len;
      }
    }
  }
}

TEST(ObfuscationFunctions, SubstitutionUsesTheTableAndItsInverse) {
  const auto table = build_function_table();
  FnInitor init;
  // A reversing table maps each byte v to 255 - v, so 200 becomes 55.
  for (size_t j = 0; j < 256; ++j) init.substitution_table[j] = static_cast<std::uint8_t>(255 - j);
  EXPECT_EQ(table[9].forward(Bytes{0, 1, 200}, {}, init), (Bytes{255, 254, 55}));
  // Entries that no value maps to stay 0 in the inverse.
  SubstitutionTable not_a_permutation{};
  not_a_permutation[0] = 7;
  const SubstitutionTable u = inverse_table(not_a_permutation);
  EXPECT_EQ(u[0], 255);  // every j >= 1 maps to 0; the last one wins
  EXPECT_EQ(u[7], 0);
  EXPECT_EQ(u[9], 0);
}

TEST(ObfuscationFunctions, KeyTakingFunctionsNeedAKey) {
  const auto table = build_function_table();
  const FnInitor init;
  // xor_with_key with an empty key throws an Error naming function 5; bitwise_not needs no key and
  // inverts 0x01 to 0xFE.
  try {
    table[5].forward(Bytes{1}, {}, init);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "obfuscation function 5 needs a non-empty layer key");
  }
  EXPECT_EQ(table[6].forward(Bytes{1}, {}, init), Bytes{0xFE});
}

}  // namespace
}  // namespace kelvo::core
