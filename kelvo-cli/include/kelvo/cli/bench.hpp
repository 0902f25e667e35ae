#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::cli {
// Measures obfuscation and encryption throughput.
void cmd_bench(std::uint32_t rounds, std::size_t size);
}  // namespace kelvo::cli
