#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <cstdint>

namespace kelvo::cli {
// Writes a new server secret key to `output` and prints the public key.
void cmd_keygen(const std::filesystem::path& output);

// Two lowercase hexadecimal digits per byte, no separators.
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
}  // namespace kelvo::cli
