// Reading and writing the little-endian fields of the WireGuard messages
// (their offsets are in constants.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo/wireguard/constants.hpp"

namespace kelvo::wireguard::wire {

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t read_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_le32(p)) | static_cast<std::uint64_t>(read_le32(p + 4)) << 32;
}
inline void write_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void write_le64(std::uint8_t* p, std::uint64_t v) {
  write_le32(p, static_cast<std::uint32_t>(v));
  write_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// The first four bytes: the type and three zero bytes.
inline void write_type(std::uint8_t* p, std::uint8_t type) { write_le32(p, type); }

}  // namespace kelvo::wireguard::wire
