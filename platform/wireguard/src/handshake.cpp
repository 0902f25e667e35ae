/*
 * Runs WireGuard's Noise handshake over a chaining key and a running hash. Identity precomputes
 * everything fixed for the peer pair. The initiator writes an initiation and keeps chain, hash and
 * ephemeral key in InitiationState; the responder reads it into ReceivedInitiation and writes a
 * response that yields its SessionKeys; read_response then yields the matching keys for the
 * initiator. Both sides must mix the same inputs in the same order, or the AEAD tags stop
 * verifying.
 */
#include "kelvo/wireguard/handshake.hpp"

#include "kelvo/common/error.hpp"
#include "kelvo/wireguard/wire.hpp"

namespace kelvo::wireguard {
namespace {

// (C, k) = KDF2(C, input)
Key mix_key(Key& chain, Bytes input) {
  // out[0] becomes the new chain and out[1] the returned key; the copy in out[0] is wiped, and
  // out[1] is the caller's to wipe.
  Key out[2];
  kdf(chain, input, out);
  chain = out[0];
  wipe(out[0]);
  return out[1];
}
// C = KDF1(C, input)
void mix_chain(Key& chain, Bytes input) {
  Key out[1];
  kdf(chain, input, out);
  chain = out[0];
  wipe(out[0]);
}
// H = HASH(H || input)
void mix_hash(Key& hash_value, Bytes input) { hash_value = hash({hash_value, input}); }

// (T_initiator_send, T_responder_send) = KDF2(C, empty)
void derive_transport(const Key& chain, bool initiator, SessionKeys& keys) {
  Key out[2];
  // The initiator sends with the first output and receives with the second, and the responder does
  // the reverse, so each side's send key is the other's receive key.
  kdf(chain, {}, out);
  keys.send = initiator ? out[0] : out[1];
  keys.recv = initiator ? out[1] : out[0];
  keys.initiator = initiator;
  wipe(out[0]);
  wipe(out[1]);
}

}  // namespace

Identity::Identity(const Key& static_private, const Key& peer_public_key, const std::optional<Key>& psk)
    : private_key(static_private), peer_public(peer_public_key) {
  public_key = x25519_public(private_key);
  if (psk) preshared = *psk;
  // The static-static secret is computed once here, and a peer key giving no usable secret is
  // refused at construction; the later unchecked x25519 calls on the peer's static key rely on
  // this.
  if (!x25519(private_key, peer_public, static_static)) {
    throw Error("the peer public key is not a usable X25519 key");
  }
  // The mac1 and cookie keys are labelled hashes of the receiving side's public key: the to_peer
  // ones use the peer's key, the to_us ones ours.
  mac1_to_peer = hash({as_bytes(LABEL_MAC1), peer_public});
  mac1_to_us = hash({as_bytes(LABEL_MAC1), public_key});
  cookie_from_peer = hash({as_bytes(LABEL_COOKIE), peer_public});
  cookie_from_us = hash({as_bytes(LABEL_COOKIE), public_key});
  initial_chain = hash({as_bytes(CONSTRUCTION)});
  // Both starting hashes begin from the same named value and mix in the responder's public key, so
  // hash_to_peer on one side equals hash_to_us on the other.
  const Key named = hash({initial_chain, as_bytes(IDENTIFIER)});
  hash_to_peer = hash({named, peer_public});
  hash_to_us = hash({named, public_key});
}

Identity::~Identity() {
  wipe(private_key);
  wipe(preshared);
  wipe(static_static);
}
SessionKeys::~SessionKeys() {
  wipe(send);
  wipe(recv);
}
InitiationState::~InitiationState() {
  wipe(chain);
  wipe(ephemeral.private_key);
}
ReceivedInitiation::~ReceivedInitiation() { wipe(chain); }

void write_initiation(const Identity& id, const Tai64n& now, MutBytes msg, InitiationState& state) {
  std::uint8_t* m = msg.data();
  wire::write_type(m, MESSAGE_INITIATION);
  wire::write_le32(m + wire::SENDER_INDEX, state.local_index);
  // state.local_index must already be set; chain and hash restart from the fixed starting values.
  state.chain = id.initial_chain;
  state.hash = id.hash_to_peer;
  state.ephemeral = x25519_generate();

  std::copy(state.ephemeral.public_key.begin(), state.ephemeral.public_key.end(), m + wire::INIT_EPHEMERAL);
  mix_chain(state.chain, state.ephemeral.public_key);
  mix_hash(state.hash, state.ephemeral.public_key);

  Key shared{};
  // A peer key that passed Identity's check always gives a usable secret here.
  x25519(state.ephemeral.private_key, id.peer_public, shared);
  Key key = mix_key(state.chain, shared);
  MutBytes sealed_static(m + wire::INIT_STATIC, KEY_LEN + TAG_LEN);
  // Our static public key is sealed with counter 0 and the running hash as associated data, and
  // then the ciphertext itself enters the hash.
  aead_seal(key, 0, id.public_key, state.hash, sealed_static);
  mix_hash(state.hash, sealed_static);

  // The second key comes from the static-static secret, so only the holder of the matching private
  // key can open the timestamp.
  key = mix_key(state.chain, id.static_static);
  MutBytes sealed_time(m + wire::INIT_TIMESTAMP, TAI64N_LEN + TAG_LEN);
  aead_seal(key, 0, now, state.hash, sealed_time);
  mix_hash(state.hash, sealed_time);
  wipe(shared);
  wipe(key);
}

std::optional<WgError> read_initiation(const Identity& id, Bytes msg, ReceivedInitiation& out) {
  const std::uint8_t* m = msg.data();
  // On any error, out is left partly filled and must not be used.
  out.remote_index = wire::read_le32(m + wire::SENDER_INDEX);
  out.chain = id.initial_chain;
  out.hash = id.hash_to_us;
  std::copy(m + wire::INIT_EPHEMERAL, m + wire::INIT_STATIC, out.peer_ephemeral.begin());
  mix_chain(out.chain, out.peer_ephemeral);
  mix_hash(out.hash, out.peer_ephemeral);

  Key shared{};
  // A low-order or unloadable ephemeral key is refused as InvalidPacket before any decryption.
  if (!x25519(id.private_key, out.peer_ephemeral, shared)) return WgError::InvalidPacket;
  Key key = mix_key(out.chain, shared);
  wipe(shared);
  Bytes sealed_static(m + wire::INIT_STATIC, KEY_LEN + TAG_LEN);
  Key peer_static{};
  const bool opened = aead_open(key, 0, sealed_static, out.hash, peer_static);
  wipe(key);
  if (!opened) return WgError::InvalidAeadTag;
  // The decrypted static key must be this tunnel's configured peer; any other gives WrongKey.
  if (!equal(peer_static, id.peer_public)) return WgError::WrongKey;
  mix_hash(out.hash, sealed_static);

  key = mix_key(out.chain, id.static_static);
  Bytes sealed_time(m + wire::INIT_TIMESTAMP, TAI64N_LEN + TAG_LEN);
  const bool stamped = aead_open(key, 0, sealed_time, out.hash, out.timestamp);
  wipe(key);
  if (!stamped) return WgError::InvalidAeadTag;
  mix_hash(out.hash, sealed_time);
  return std::nullopt;
}

void write_response(const Identity& id, const ReceivedInitiation& init, std::uint32_t local_index,
                    MutBytes msg, SessionKeys& keys) {
  std::uint8_t* m = msg.data();
  wire::write_type(m, MESSAGE_RESPONSE);
  wire::write_le32(m + wire::SENDER_INDEX, local_index);
  wire::write_le32(m + wire::RESP_RECEIVER, init.remote_index);
  Key chain = init.chain;
  Key hash_value = init.hash;
  X25519Pair ephemeral = x25519_generate();

  std::copy(ephemeral.public_key.begin(), ephemeral.public_key.end(), m + wire::RESP_EPHEMERAL);
  mix_chain(chain, ephemeral.public_key);
  mix_hash(hash_value, ephemeral.public_key);
  Key shared{};
  x25519(ephemeral.private_key, init.peer_ephemeral, shared);  // checked when the initiation was read
  // Mixes DH(ephemeral, initiator ephemeral) and then DH(ephemeral, initiator static), the order
  // that read_response repeats.
  mix_chain(chain, shared);
  x25519(ephemeral.private_key, id.peer_public, shared);  // checked by Identity
  mix_chain(chain, shared);

  Key out[3];
  // The preshared key yields three outputs: the new chain, a value mixed into the hash, and the
  // key that seals the empty payload proving the responder reached the same state.
  kdf(chain, id.preshared, out);
  chain = out[0];
  mix_hash(hash_value, out[1]);
  aead_seal(out[2], 0, {}, hash_value, MutBytes(m + wire::RESP_EMPTY, TAG_LEN));

  keys.local_index = local_index;
  keys.remote_index = init.remote_index;
  // Transport keys are derived as the responder, with the initiator's sender index as the remote
  // index.
  derive_transport(chain, false, keys);
  for (Key& k : out) wipe(k);
  wipe(chain);
  wipe(shared);
  wipe(ephemeral.private_key);
}

std::optional<WgError> read_response(const Identity& id, const InitiationState& state, Bytes msg,
                                     SessionKeys& keys) {
  const std::uint8_t* m = msg.data();
  Key chain = state.chain;
  Key hash_value = state.hash;
  Key peer_ephemeral{};
  std::copy(m + wire::RESP_EPHEMERAL, m + wire::RESP_EMPTY, peer_ephemeral.begin());
  mix_chain(chain, peer_ephemeral);
  mix_hash(hash_value, peer_ephemeral);

  Key shared{};
  if (!x25519(state.ephemeral.private_key, peer_ephemeral, shared)) return WgError::InvalidPacket;
  mix_chain(chain, shared);
  // Our static private key with the peer's ephemeral key gives the same secret as the responder's
  // DH with our static public key.
  x25519(id.private_key, peer_ephemeral, shared);  // same point, already found usable
  mix_chain(chain, shared);
  wipe(shared);

  Key out[3];
  kdf(chain, id.preshared, out);
  chain = out[0];
  mix_hash(hash_value, out[1]);
  std::uint8_t nothing[1];
  // The sealed payload is empty, so only the tag is checked, and a zero-length buffer receives the
  // output.
  const bool opened = aead_open(out[2], 0, Bytes(m + wire::RESP_EMPTY, TAG_LEN), hash_value,
                                MutBytes(nothing, 0));
  for (Key& k : out) wipe(k);
  if (!opened) {
    wipe(chain);
    return WgError::InvalidAeadTag;
  }
  keys.local_index = state.local_index;
  // The peer's sender index becomes the remote index that transport messages are addressed to.
  keys.remote_index = wire::read_le32(m + wire::SENDER_INDEX);
  derive_transport(chain, true, keys);
  wipe(chain);
  return std::nullopt;
}

}  // namespace kelvo::wireguard
