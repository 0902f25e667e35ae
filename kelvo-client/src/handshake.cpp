/*
 * Builds the JSON text that opens a path. build_path_handshake first asks the session for fresh
 * per-path parameters, which also installs them in the session's path list. It then seals the user
 * token and region for the server's public key and fills a HandshakeMessage. to_json writes that
 * message with the parameters nested inside it, and the write_json overloads nest the parameters'
 * initor in turn. Byte fields all go through Writer::bytes.
 */
#include "kelvo/client/handshake.hpp"

#include <fmt/format.h>

#include "kelvo/common/error.hpp"

namespace kelvo::client {

void write_json(json::Writer& w, const core::FnInitor& initor) {
  w.begin_object()
      .key("substitution_table").bytes(initor.substitution_table)
      .key("random_value").number(initor.random_value)
      .end_object();
}

void write_json(json::Writer& w, const core::ObfuscationParams& params) {
  w.begin_object()
      .key("key").bytes(params.key)
      .key("layers").number(params.layers)
      .key("max_padding").number(params.max_padding)
      .key("function_combo").begin_array();
  // The combo entries are written as plain numbers, in the order they are stored.
  for (std::size_t f : params.function_combo) w.number(f);
  w.end_array().key("fn_initor");
  write_json(w, params.fn_initor);
  w.end_object();
}

std::string to_json(const E2ePayload& payload) {
  json::Writer w;
  w.begin_object()
      .key("user_token").string(payload.user_token)
      .key("desired_region").string(payload.desired_region)
      .end_object();
  return w.take();
}

std::string to_json(const HandshakeMessage& m) {
  json::Writer w;
  w.begin_object()
      .key("session_id").bytes(m.session_id)
      .key("path_id").number(m.path_id)
      .key("eph_public_key").bytes(m.eph_public_key)
      .key("obfuscation_params");
  write_json(w, m.obfuscation_params);
  w.key("e2e_encrypted_payload").bytes(m.e2e_encrypted_payload)
      .key("target_server_pubkey_hash").bytes(m.target_server_pubkey_hash)
      .end_object();
  return w.take();
}

std::string build_path_handshake(Session& session, std::uint8_t path_id, std::string_view user_token,
                                 std::string_view desired_region) {
  HandshakeMessage m;
  // This runs before sealing and replaces or adds the session's entry for this path, resetting its
  // statistics. A seal failure at the throw below therefore still leaves the session holding the
  // new parameters.
  m.obfuscation_params = new_path_params(session, path_id);
  const std::string payload = to_json(E2ePayload{std::string(user_token), std::string(desired_region)});
  auto sealed = core::seal_e2e_payload(
      session.server_pubkey, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // The thrown Error carries only the seal's error text; no partial message is returned.
  if (!sealed.ok()) throw Error(fmt::format("Failed to encrypt handshake: {}", sealed.error()));
  m.e2e_encrypted_payload = std::move(sealed).value();
  m.target_server_pubkey_hash = core::pubkey_hash(session.server_pubkey);
  m.session_id = session.session_id;
  m.path_id = path_id;
  // Every path of one session sends the same ephemeral key, because it comes from session.crypto.
  // Only a new Session, with its new key agreement, changes it.
  m.eph_public_key = session.crypto.eph_public;
  return to_json(m);
}

}  // namespace kelvo::client
