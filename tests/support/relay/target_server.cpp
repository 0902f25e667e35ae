#include "target_server.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/test_support/packet_copies.hpp"
#include "kelvo/test_support/session_copies.hpp"

namespace kelvo::test_relay {

// The handshake as it travels: byte strings are arrays of numbers.
struct FnInitorWire {
  // Must hold exactly 256 entries, since open_handshake narrows it with exactly<256> and rejects
  // any other length.
  std::vector<std::uint8_t> substitution_table;
  std::uint8_t random_value = 0;
};

struct ParamsWire {
  std::vector<std::uint8_t> key;
  std::uint8_t layers = 0;
  std::uint8_t max_padding = 0;
  std::vector<std::size_t> function_combo;
  FnInitorWire fn_initor;
};

// Sizes are checked only after parsing: session_id must be 16 bytes, and eph_public_key and
// target_server_pubkey_hash must be 32, or open_handshake throws.
struct HandshakeWire {
  std::vector<std::uint8_t> session_id;
  std::uint8_t path_id = 0;
  std::vector<std::uint8_t> eph_public_key;
  ParamsWire obfuscation_params;
  std::vector<std::uint8_t> e2e_encrypted_payload;
  std::vector<std::uint8_t> target_server_pubkey_hash;
};

}  // namespace kelvo::test_relay

namespace kelvo::json {

// Every field is marked required for json::read, and the description string names the struct.
template <>
struct Record<test_relay::FnInitorWire> {
  using T = test_relay::FnInitorWire;
  static constexpr std::string_view description = "struct FnInitor";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{required("substitution_table", &T::substitution_table), required("random_value", &T::random_value)};
};

template <>
struct Record<test_relay::ParamsWire> {
  using T = test_relay::ParamsWire;
  static constexpr std::string_view description = "struct ObfuscationParams";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("key", &T::key),
      required("layers", &T::layers),
      required("max_padding", &T::max_padding),
      required("function_combo", &T::function_combo),
      required("fn_initor", &T::fn_initor),
  };
};

template <>
struct Record<test_relay::HandshakeWire> {
  using T = test_relay::HandshakeWire;
  static constexpr std::string_view description = "struct HandshakeMessage";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      required("session_id", &T::session_id),
      required("path_id", &T::path_id),
      required("eph_public_key", &T::eph_public_key),
      required("obfuscation_params", &T::obfuscation_params),
      required("e2e_encrypted_payload", &T::e2e_encrypted_payload),
      required("target_server_pubkey_hash", &T::target_server_pubkey_hash),
  };
};

// Reads the plaintext that open_e2e_payload yields once the sealed payload is opened.
template <>
struct Record<client::E2ePayload> {
  using T = client::E2ePayload;
  static constexpr std::string_view description = "struct E2ePayload";
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::tuple{required("user_token", &T::user_token), required("desired_region", &T::desired_region)};
};

}  // namespace kelvo::json

namespace kelvo::test_relay {

namespace {

// Copies a variable-length byte string into a fixed array, throwing with the field name and both
// sizes when the length differs; for example, a 31-byte eph_public_key gives "eph_public_key must
// be 32 bytes, got 31".
template <std::size_t N>
std::array<std::uint8_t, N> exactly(const std::vector<std::uint8_t>& bytes, std::string_view what) {
  if (bytes.size() != N) throw Error(fmt::format("{} must be {} bytes, got {}", what, N, bytes.size()));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The X25519 shared secret of the server's static secret and the peer's public key, passed through
// derive_e2e_key. open_e2e_payload and the ServerSession constructor both call it, each with its
// own ephemeral peer key.
core::Key agreed_key(const core::KeyPair& server, const core::Key& peer_public) {
  return core::derive_e2e_key(core::x25519(server.secret, peer_public));
}

// The one-shot seal: the sender's ephemeral key, then nonce, ciphertext and tag.
core::Bytes open_e2e_payload(const core::KeyPair& server, std::span<const std::uint8_t> sealed) {
  // Anything shorter than KEY_LEN cannot hold the ephemeral key. A payload of exactly KEY_LEN
  // bytes passes this check and leaves open_packet an empty rest.
  if (sealed.size() < core::KEY_LEN) throw Error("e2e_encrypted_payload is too short");
  core::Key eph{};
  std::copy_n(sealed.begin(), core::KEY_LEN, eph.begin());
  // A throwaway SessionCrypto keyed from this payload's own ephemeral key, used for this single
  // open and then dropped.
  core::SessionCrypto once(agreed_key(server, eph), eph);
  auto opened = core::open_packet(once, sealed.subspan(core::KEY_LEN));
  if (!opened.ok()) throw Error(fmt::format("e2e_encrypted_payload: {}", opened.error()));
  return std::move(opened).value();
}

// Each released pair is opened with the session crypto in the order given. A failed open becomes a
// fault naming its seq and the loop moves on. An opened packet that split_stream_packet rejects is
// dropped with no fault.
void open_released(ServerSession& session, multipath::Released released, Uplink& out) {
  for (auto& [seq, sealed] : released) {
    auto opened = core::open_packet(session.crypto, sealed.data());
    if (!opened.ok()) {
      out.faults.push_back(fmt::format("uplink seq {}: {}", seq, opened.error()));
      continue;
    }
    if (auto packet = client::split_stream_packet(std::move(opened).value())) out.packets.push_back(std::move(*packet));
  }
}

}  // namespace

// json::read throws on malformed JSON first. After that, the key hash is checked before any other
// size check or decryption, so a handshake for another server fails with that exact message.
OpenedHandshake open_handshake(const core::KeyPair& server, std::span<const std::uint8_t> message) {
  const auto wire = json::read<HandshakeWire>(message);
  if (exactly<32>(wire.target_server_pubkey_hash, "target_server_pubkey_hash") !=
      core::pubkey_hash(server.public_key))
    throw Error("handshake is meant for another server key");
  OpenedHandshake out;
  out.session_id = exactly<16>(wire.session_id, "session_id");
  out.path_id = wire.path_id;
  out.eph_public = exactly<32>(wire.eph_public_key, "eph_public_key");
  const auto& p = wire.obfuscation_params;
  out.params.key = p.key;
  out.params.layers = p.layers;
  out.params.max_padding = p.max_padding;
  out.params.function_combo = p.function_combo;
  // substitution_table is the only parameter whose size is checked here; key and function_combo
  // are copied at whatever length they arrive.
  out.params.fn_initor.substitution_table = exactly<256>(p.fn_initor.substitution_table, "substitution_table");
  out.params.fn_initor.random_value = p.fn_initor.random_value;
  // Opening the seal and reading its plaintext as E2ePayload JSON comes last, so a bad seal or bad
  // inner JSON throws only after every other field has passed.
  out.payload = json::read<client::E2ePayload>(open_e2e_payload(server, wire.e2e_encrypted_payload));
  return out;
}

// first.eph_public serves both as the peer key for the agreement and as the ephemeral key stored
// in the crypto state.
ServerSession::ServerSession(const core::KeyPair& server, const OpenedHandshake& first)
    : id(first.session_id), crypto(agreed_key(server, first.eph_public), first.eph_public) {}

Uplink receive_uplink(ServerSession& session, std::uint8_t path_id, std::span<const std::uint8_t> message) {
  Uplink out;
  auto frame = client::decode_data_frame(message);
  auto obfuscator = session.obfuscators.find(path_id);
  if (!frame || obfuscator == session.obfuscators.end()) {
    out.faults.push_back(fmt::format("path {}: message of {} bytes is no data frame", path_id, message.size()));
    return out;
  }
  if (!core::deobfuscate_in_place(obfuscator->second, frame->payload)) {
    out.faults.push_back(fmt::format("path {}: deobfuscation failed for seq={}", path_id, frame->seq));
    return out;
  }
  // Ordering uses the seq carried in the frame, not arrival order; whatever reorder_insert
  // releases for this insert is opened right away.
  open_released(session, multipath::reorder_insert(session.uplink, frame->seq, std::move(frame->payload)), out);
  return out;
}

// Opens whatever reorder_flush gives up from session.uplink, with the same fault handling as
// receive_uplink.
Uplink flush_uplink(ServerSession& session) {
  Uplink out;
  open_released(session, multipath::reorder_flush(session.uplink), out);
  return out;
}

core::Bytes seal_stream_packet(ServerSession& session, std::uint32_t stream_id,
                               std::span<const std::uint8_t> payload) {
  // The plaintext is a 4-byte big-endian stream id followed by the payload. For example, stream
  // 0xFFFFFFFF with a 12-byte payload gives 16 bytes starting FF FF FF FF.
  core::Bytes plain(4 + payload.size());
  // At i = 0 the shift is 24, so the most significant byte goes first.
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(stream_id >> (24 - 8 * i));
  // The copy is skipped for an empty payload, so an empty span's data pointer is never passed to
  // memcpy.
  if (!payload.empty()) std::memcpy(plain.data() + 4, payload.data(), payload.size());
  auto sealed = core::seal_packet(session.crypto, plain);
  if (!sealed.ok()) throw Error(fmt::format("downlink seal: {}", sealed.error()));
  return std::move(sealed).value();
}

core::Bytes frame_for_path(const ServerSession& session, std::uint8_t path_id, std::uint32_t seq,
                           std::span<const std::uint8_t> sealed) {
  return client::encode_data_frame(
      session.id, core::ScheduledPacket{seq, path_id, core::obfuscate(session.obfuscators.at(path_id), sealed)});
}

}  // namespace kelvo::test_relay
