#include "kelvo/cli/bench.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/internal_failure.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/core/crypto.hpp"
#include "kelvo/core/obfuscation/obfuscator.hpp"
#include "kelvo/core/obfuscation/registry.hpp"
#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::cli {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_rate(std::string_view label, double secs, double bytes) {
  // MB means 10^6 bytes. For example, 0.5 s over 1.4e6 bytes prints "500.0ms total, 3 MB/s". A
  // zero elapsed time yields inf or NaN, which format_fixed spells out.
  kelvo::out(fmt::format("  {}{}ms total, {} MB/s\n", label, format_fixed(secs * 1000.0, 1),
                         format_fixed(bytes / secs / 1000000.0, 0)));
}

// Sealing with a fresh session cannot fail within 2^32 packets; if it ever
// did, the measurement would be meaningless.
void seal_or_fail(core::SessionCrypto& crypto, core::PacketBuffer& packet) {
  if (auto sealed = core::seal_packet_in_place(crypto, packet); !sealed) {
    internal_failure("sealing failed: " + sealed.error().message());
  }
}

}  // namespace

// Non-finite values get the fixed texts; finite ones are rounded to `decimals` places. For
// example, (1234.567, 1) gives "1234.6".
std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, decimals);
}

void cmd_bench(std::uint32_t rounds, std::size_t size) try {
  kelvo::out(fmt::format("kelvoProtocol v2.0 Benchmark\n  Rounds: {}\n  Payload: {} bytes\n\n", rounds, size));

  core::Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i % 256);

  const core::FunctionRegistry registry = core::build_registry();
  core::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const core::Obfuscator obfuscator(
      core::ObfuscationParams{key, 3, 16, core::get_combo(registry, 2, 0), core::new_fn_initor()});
  // Computed in double, so rounds times size cannot overflow. The defaults of 1000 rounds and 1400
  // bytes give 1.4e6.
  const double payload_bytes = static_cast<double>(rounds) * static_cast<double>(size);

  // One buffer, as the data path has per packet: each round puts the payload
  // in (the packet arriving) and every stage works in place.
  core::PacketBuffer packet = core::PacketBuffer::standalone(size);
  auto start = Clock::now();
  for (std::uint32_t i = 0; i < rounds; ++i) {
    packet.assign(payload);
    core::obfuscate_in_place(obfuscator, packet);
    core::deobfuscate_in_place(obfuscator, packet);
  }
  const double t1 = seconds_since(start);
  write_rate("Obfuscation (3-layer): ", t1, 2.0 * payload_bytes);

  const core::KeyPair keypair = core::generate_keypair();
  core::SessionCrypto crypto = core::session_key_agreement(keypair.public_key);
  start = Clock::now();
  for (std::uint32_t i = 0; i < rounds; ++i) {
    packet.assign(payload);
    seal_or_fail(crypto, packet);
  }
  const double t2 = seconds_since(start);
  write_rate("E2E encrypt (ChaCha20):  ", t2, payload_bytes);

  // A session of its own, so the combined loop starts from a fresh session instead of continuing
  // after the first loop's `rounds` sealed packets.
  core::SessionCrypto combined = core::session_key_agreement(keypair.public_key);
  start = Clock::now();
  for (std::uint32_t i = 0; i < rounds; ++i) {
    packet.assign(payload);
    seal_or_fail(combined, packet);
    core::obfuscate_in_place(obfuscator, packet);
    if (!core::deobfuscate_in_place(obfuscator, packet)) {
      internal_failure("restoring an obfuscated packet failed");
    }
  }
  const double t3 = seconds_since(start);
  write_rate("Combined (E2E + obf):    ", t3, payload_bytes);

  kelvo::out("\nDone.\n");
} catch (const std::bad_alloc&) {
  // The payload's size is the user's: one that no memory holds is theirs to change.
  throw Error::from_errno(ENOMEM);
} catch (const std::length_error&) {
  // A size beyond what a container can hold is treated like one no allocation can meet.
  throw Error::from_errno(ENOMEM);
}

}  // namespace kelvo::cli
