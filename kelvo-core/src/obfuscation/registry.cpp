#include "kelvo/core/obfuscation/registry.hpp"

#include <algorithm>

namespace kelvo::core {

namespace {

// Depth-first over unused indices in ascending order: lexicographic order of
// the ordered selections of `length` distinct indices.
void enumerate(const std::vector<ObfuscationFunction>& table, std::size_t length, FunctionChain& chain,
               std::vector<bool>& used, std::vector<FunctionChain>& group) {
  if (chain.size() == length) {
    // A chain made only of unkeyed functions is never stored.
    if (std::any_of(chain.begin(), chain.end(), [&](std::size_t f) { return table[f].keyed; })) {
      group.push_back(chain);
    }
    return;
  }
  for (std::size_t f = 0; f < table.size(); ++f) {
    if (used[f]) continue;
    used[f] = true;
    chain.push_back(f);
    enumerate(table, length, chain, used, group);
    chain.pop_back();
    used[f] = false;
  }
}

}  // namespace

FunctionRegistry build_registry() {
  FunctionRegistry registry{build_function_table(), {}};
  for (std::size_t g = 0; g < registry.combo_groups.size(); ++g) {
    FunctionChain chain;
    std::vector<bool> used(registry.function_table.size(), false);
    enumerate(registry.function_table, g + 1, chain, used, registry.combo_groups[g]);
  }
  return registry;
}

const FunctionChain& get_combo(const FunctionRegistry& registry, std::size_t group, std::uint64_t index) {
  const auto& chains = registry.combo_groups.at(group);
  // Reducing modulo the group size makes any index select a chain; in a group of 10 chains, index
  // 23 selects chain 3.
  return chains[index % chains.size()];
}

}  // namespace kelvo::core
