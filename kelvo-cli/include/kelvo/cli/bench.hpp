#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::cli {
// Measures obfuscation and encryption throughput.
void cmd_bench(std::uint32_t rounds, std::size_t size);

// A rate or time with `decimals` places: "NaN" for not-a-number, "inf" for infinity.
std::string format_fixed(double value, int decimals);
}  // namespace kelvo::cli
