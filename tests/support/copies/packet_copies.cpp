#include "kelvo/test_support/packet_copies.hpp"

#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::core {

namespace {

Bytes bytes_of(const PacketBuffer& packet) { return Bytes(packet.data().begin(), packet.data().end()); }

}  // namespace

Sealed seal_packet(SessionCrypto& crypto, std::span<const std::uint8_t> plaintext) {
  PacketBuffer packet = PacketBuffer::standalone_copy(plaintext);
  if (auto sealed = seal_packet_in_place(crypto, packet); !sealed) return sealed.error();
  return bytes_of(packet);
}

Sealed open_packet(SessionCrypto& crypto, std::span<const std::uint8_t> sealed) {
  PacketBuffer packet = PacketBuffer::standalone_copy(sealed);
  if (auto opened = open_packet_in_place(crypto, packet); !opened) return opened.error();
  return bytes_of(packet);
}

Bytes obfuscate(const Obfuscator& obfuscator, std::span<const std::uint8_t> packet) {
  PacketBuffer buffer = PacketBuffer::standalone_copy(packet);
  obfuscate_in_place(obfuscator, buffer);
  return bytes_of(buffer);
}

std::optional<Bytes> deobfuscate(const Obfuscator& obfuscator, std::span<const std::uint8_t> body) {
  PacketBuffer buffer = PacketBuffer::standalone_copy(body);
  if (!deobfuscate_in_place(obfuscator, buffer)) return std::nullopt;
  return bytes_of(buffer);
}

}  // namespace kelvo::core
