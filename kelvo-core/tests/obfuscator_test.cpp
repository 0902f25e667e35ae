#include "kelvo/core/obfuscation/obfuscator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "kelvo/common/error.hpp"
#include "kelvo/core/obfuscation/registry.hpp"
#include "kelvo/test_support/packet_copies.hpp"

namespace kelvo::core {
namespace {

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A random 32-byte key, the given layer count, at most 16 padding bytes, and a fresh substitution
// table and random value.
ObfuscationParams params_for(std::mt19937& rng, FunctionChain chain, std::uint8_t layers) {
  return ObfuscationParams{random_bytes(rng, 32), layers, 16, std::move(chain), new_fn_initor()};
}

// The body without its pad count and padding.
Bytes transformed_part(const Bytes& body) { return Bytes(body.begin() + 1, body.end() - body[0]); }

TEST(Obfuscator, EveryRegistryChainRoundTrips) {
  std::mt19937 rng(3);
  const FunctionRegistry r = build_registry();
  const Bytes packets[] = {Bytes{}, random_bytes(rng, 1), random_bytes(rng, 29), random_bytes(rng, 300)};
  // Groups 0 to 3 hold chains of one to four functions; with g + 1 layers, each position in the
  // chain gets its own layer key.
  for (size_t g = 0; g < 4; ++g) {
    for (const auto& chain : r.combo_groups[g]) {
      const Obfuscator ob(params_for(rng, chain, static_cast<std::uint8_t>(g + 1)));
      for (const Bytes& p : packets) {
        const auto back = deobfuscate(ob, obfuscate(ob, p));
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, p) << "group " << g << " chain starting " << chain[0] << " length " << p.size();
      }
    }
  }
}

TEST(Obfuscator, RoundTripsEveryLengthAndSkipsUnknownIndices) {
  std::mt19937 rng(5);
  // The table has 11 functions, so indices 11, 12, 13 and 200 are unknown and skipped; {12, 13}
  // leaves no step at all.
  const FunctionChain chains[] = {{0, 1, 2}, {9, 3, 8}, {11, 0}, {4, 200, 10}, {12, 13}, {10, 6, 7, 5}};
  for (const auto& chain : chains) {
    const Obfuscator ob(params_for(rng, chain, 3));
    // Every length up to 300, then steps of 37 up to 2000.
    for (size_t len = 0; len <= 2000; len += (len < 300 ? 1 : 37)) {
      const Bytes p = random_bytes(rng, len);
      const Bytes body = obfuscate(ob, p);
      // The transformed packet keeps its length, so the body size is the count byte plus the
      // packet plus the padding it counts.
      ASSERT_EQ(body.size(), 1 + len + body[0]);
      ASSERT_EQ(deobfuscate(ob, body), p) << "chain starting " << chain[0] << " length " << len;
    }
  }
}

TEST(Obfuscator, InPlaceBodiesAreTheChainOfTheReferenceFunctions) {
  // Chains of one to four steps (odd and even counts run differently in
  // place), checked against the functions applied one after the other.
  std::mt19937 rng(11);
  const auto table = build_function_table();
  const FunctionRegistry r = build_registry();
  PacketPool pool;
  for (size_t g = 0; g < 4; ++g) {
    // Taking every seventh chain of each group keeps the run short while still mixing odd and even
    // chain lengths.
    for (size_t c = 0; c < r.combo_groups[g].size(); c += 7) {
      const FunctionChain& chain = r.combo_groups[g][c];
      const Obfuscator ob(params_for(rng, chain, static_cast<std::uint8_t>(g + 1)));
      for (size_t len : {0, 1, 2, 29, 1403}) {
        SCOPED_TRACE(::testing::Message() << "group " << g << " chain " << c << " length " << len);
        const Bytes p = random_bytes(rng, len);
        Bytes expected = p;
        for (size_t k = 0; k < chain.size(); ++k) {
          expected = table[chain[k]].forward(expected, ob.layer_keys()[k % ob.layer_keys().size()],
                                             ob.params().fn_initor);
        }
        PacketBuffer buffer = pool.copy_of(p);
        ASSERT_TRUE(obfuscate_in_place(ob, buffer));
        const Bytes body(buffer.data().begin(), buffer.data().end());
        // The pool places the packet PACKET_HEADROOM bytes in, and prepending the pad count moves
        // the start back by one.
        ASSERT_EQ(buffer.offset(), PACKET_HEADROOM - 1);
        ASSERT_GE(body[0], 1);
        ASSERT_LE(body[0], 16);
        ASSERT_EQ(body.size(), 1 + len + body[0]);
        EXPECT_EQ(transformed_part(body), expected);
        EXPECT_EQ(deobfuscate(ob, body), p);
        ASSERT_TRUE(deobfuscate_in_place(ob, buffer));
        EXPECT_TRUE(std::equal(p.begin(), p.end(), buffer.data().begin(), buffer.data().end()));
      }
    }
  }
}

TEST(Obfuscator, InPlaceRefusesWithoutRoomOrForAMalformedBody) {
  std::mt19937 rng(13);
  const Obfuscator ob(params_for(rng, {0, 1, 2}, 3));
  const Bytes p = random_bytes(rng, 40);
  // A window at offset 0 has no headroom for the pad count, so the call refuses and leaves the
  // packet untransformed.
  PacketBuffer no_front = PacketBuffer::standalone(100);
  ASSERT_TRUE(no_front.set_window(0, p.size()));
  std::copy(p.begin(), p.end(), no_front.data().begin());
  EXPECT_FALSE(obfuscate_in_place(ob, no_front));
  EXPECT_TRUE(std::equal(p.begin(), p.end(), no_front.data().begin(), no_front.data().end()));
  PacketBuffer no_back = PacketBuffer::standalone(100);
  // A window that ends at the end of the storage has no tailroom for even one padding byte.
  ASSERT_TRUE(no_back.set_window(no_back.storage().size() - p.size(), p.size()));
  EXPECT_FALSE(obfuscate_in_place(ob, no_back));
  EXPECT_EQ(no_back.size(), p.size());

  struct Case {
    const char* name;
    Bytes body;
  };
  // Bodies of size 0 or 1 are refused, and a pad count of 3 with only 2 bytes after it runs past
  // the end; each refusal leaves the size unchanged.
  for (const Case& c : {Case{"empty", {}}, Case{"pad count alone", {0}}, Case{"pad past the end", {3, 1, 2}}}) {
    SCOPED_TRACE(c.name);
    PacketBuffer buffer = PacketBuffer::standalone(8);
    ASSERT_TRUE(buffer.assign(c.body));
    EXPECT_FALSE(deobfuscate_in_place(ob, buffer));
    EXPECT_EQ(buffer.size(), c.body.size());
  }
}

TEST(Obfuscator, SkippedIndicesStillShiftTheLayerKeys) {
  std::mt19937 rng(9);
  const auto table = build_function_table();
  // Index 11 is skipped but still occupies position 0, so xor_with_key at position 1 takes layer
  // key 1 of 2.
  const Obfuscator ob(params_for(rng, {11, 5}, 2));
  const Bytes p = random_bytes(rng, 100);
  // xor_with_key at position 1 takes layer key 1.
  EXPECT_EQ(transformed_part(obfuscate(ob, p)), table[5].forward(p, ob.layer_keys()[1], ob.params().fn_initor));
  // Only unknown indices: the packet passes unchanged.
  const Obfuscator none(params_for(rng, {11, 42}, 0));
  EXPECT_EQ(transformed_part(obfuscate(none, p)), p);
}

TEST(Obfuscator, LayerKeys) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const auto keys = derive_layer_keys(key, 3);
  ASSERT_EQ(keys.size(), 3u);
  // Each byte is key[i] + j * 0x9D + i, truncated to 8 bits; with key[i] = i, byte 3 of layer 1 is
  // 3 + 0x9D + 3 = 0xA3.
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(keys[0][i], static_cast<std::uint8_t>(2 * i));
    EXPECT_EQ(keys[1][i], static_cast<std::uint8_t>(2 * i + 0x9D));
    EXPECT_EQ(keys[2][i], static_cast<std::uint8_t>(2 * i + 2 * 0x9D));
  }
  const Obfuscator ob(ObfuscationParams{key, 3, 16, {0, 1, 2}, {}});
  EXPECT_EQ(ob.layer_keys(), keys);
}

TEST(Obfuscator, PaddingBounds) {
  std::mt19937 rng(1);
  std::set<size_t> seen;
  const Obfuscator ob(params_for(rng, {5}, 1));
  // The pad is 1 to 16 bytes, so an empty packet yields bodies of 2 to 17 bytes; 2000 draws are
  // expected to hit all 16 pad sizes.
  for (int i = 0; i < 2000; ++i) {
    const Bytes body = obfuscate(ob, {});
    ASSERT_GE(body.size(), 2u);
    ASSERT_LE(body.size(), 17u);
    ASSERT_EQ(body[0], body.size() - 1);
    seen.insert(body[0]);
  }
  EXPECT_EQ(seen.size(), 16u);
  auto zero = params_for(rng, {5}, 1);
  // A max_padding of 0 is raised to a bound of 1, so every body carries exactly one padding byte.
  zero.max_padding = 0;
  const Obfuscator tight(std::move(zero));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(obfuscate(tight, Bytes{1, 2})[0], 1);
}

TEST(Obfuscator, MalformedBodies) {
  std::mt19937 rng(2);
  const auto table = build_function_table();
  const Obfuscator ob(params_for(rng, {0, 9}, 2));
  // An empty body and a lone pad count are refused, a pad of 5 with 3 bytes after it runs past the
  // end, and a pad of 3 with 3 bytes leaves an empty packet.
  EXPECT_EQ(deobfuscate(ob, Bytes{}), std::nullopt);
  EXPECT_EQ(deobfuscate(ob, Bytes{0x00}), std::nullopt);
  EXPECT_EQ(deobfuscate(ob, Bytes{0x05, 1, 2, 3}), std::nullopt);
  EXPECT_EQ(deobfuscate(ob, Bytes{0x03, 1, 2, 3}), Bytes{});
  // Pad count 0 is accepted: 0xAA goes back through the inverse chain.
  const auto& init = ob.params().fn_initor;
  // The inverse runs the chain backwards: substitution at position 1 with layer key 1 is undone
  // first, then function 0 with layer key 0.
  const Bytes expected = table[0].inverse(table[9].inverse(Bytes{0xAA}, ob.layer_keys()[1], init),
                                          ob.layer_keys()[0], init);
  EXPECT_EQ(deobfuscate(ob, Bytes{0x00, 0xAA}), expected);
}

TEST(Obfuscator, ParametersWithoutALayerKeyAreRefused) {
  struct Case {
    ObfuscationParams params;
    const char* error;
  };
  // Zero layers with a known function leave no layer key to use; an empty key passes function 2,
  // which is unkeyed, and is refused at function 8, which is keyed.
  Case cases[] = {
      {ObfuscationParams{Bytes(32, 1), 0, 16, {1}, {}}, "obfuscation parameters have no layer key"},
      {ObfuscationParams{Bytes{}, 1, 16, {2, 8}, {}}, "obfuscation function 8 needs a non-empty layer key"},
  };
  for (auto& c : cases) {
    try {
      Obfuscator ob(std::move(c.params));
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(FnInitor, IsAPermutation) {
  // Sorting a table must give 0 to 255 in order, which holds only for a permutation; the 20 tables
  // put in the set must all differ.
  std::set<SubstitutionTable> tables;
  for (int i = 0; i < 20; ++i) {
    const FnInitor init = new_fn_initor();
    SubstitutionTable sorted = init.substitution_table;
    std::sort(sorted.begin(), sorted.end());
    for (size_t j = 0; j < 256; ++j) ASSERT_EQ(sorted[j], j);
    tables.insert(init.substitution_table);
  }
  EXPECT_EQ(tables.size(), 20u);
}

}  // namespace
}  // namespace kelvo::core
