/*
 * Builds the Sec-WebSocket-Key from a 16-byte nonce and checks a parsed upgrade answer against it.
 * The expected Sec-WebSocket-Accept is the base64 of the SHA-1 digest of the key followed by the
 * fixed GUID of RFC 6455. check_upgrade_answer tests version, status, the two upgrade headers and
 * then that accept value, and returns the first failure as a Beast WebSocket error.
 */
#include "ws_upgrade.hpp"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>

namespace kelvo::transport::detail {

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(std::span<const std::uint8_t> bytes) {
  // Output length includes padding: a 16-byte nonce gives 4 * 6 = 24 characters, and a 20-byte
  // SHA-1 digest gives 4 * 7 = 28.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

// The Sec-WebSocket-Accept the relay must answer `key` with.
std::string accept_for(const std::string& key) {
  std::string input = key + std::string(WS_GUID);
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64(digest);
}

}  // namespace

std::string upgrade_key(std::span<const std::uint8_t, 16> nonce) { return base64(nonce); }

error_code check_upgrade_answer(const UpgradeAnswer& res, const std::string& key) {
  if (res.version() != 11) return websocket::error::bad_http_version;
  if (res.result() != http::status::switching_protocols) return websocket::error::upgrade_declined;
  if (!http::token_list{res[http::field::connection]}.exists("upgrade")) return websocket::error::no_connection_upgrade;
  if (!http::token_list{res[http::field::upgrade]}.exists("websocket")) return websocket::error::no_upgrade_websocket;
  // A missing or repeated accept header fails here, before its value is compared.
  if (res.count(http::field::sec_websocket_accept) != 1) return websocket::error::no_sec_accept;
  if (res[http::field::sec_websocket_accept] != accept_for(key)) return websocket::error::bad_sec_accept;
  return {};
}

}  // namespace kelvo::transport::detail
