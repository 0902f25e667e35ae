#pragma once

#include <filesystem>

namespace kelvo::cli {
// Writes a new server secret key to `output` and prints the public key.
void cmd_keygen(const std::filesystem::path& output);
}  // namespace kelvo::cli
