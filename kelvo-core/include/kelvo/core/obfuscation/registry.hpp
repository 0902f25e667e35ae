// Every admissible chain of transforms, in the fixed order the relay uses
// too: a path's chain travels as indices into the function table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvo/core/obfuscation/functions.hpp"

namespace kelvo::core {

using FunctionChain = std::vector<std::size_t>;

struct FunctionRegistry {
  std::vector<ObfuscationFunction> function_table;
  // Group g: the chains of g + 1 distinct indices with at least one keyed
  // function, in lexicographic order (6, 90, 930 and 7800 chains).
  std::array<std::vector<FunctionChain>, 4> combo_groups;
};

FunctionRegistry build_registry();
// The chain at `index` modulo the group's size; groups are 0 to 3.
const FunctionChain& get_combo(const FunctionRegistry& registry, std::size_t group, std::uint64_t index);

}  // namespace kelvo::core
