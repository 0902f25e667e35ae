// kelvo-test-relay: the relays and the target server that the end-to-end
// tests, the demo and the tunnel benchmark run the client against.
//
// Writes into --out: cert_hash (the pin, hex), server_public_key (hex),
// wg_peer_private_key and wg_client_public_key (base64, for the WireGuard
// peer's configuration), and last `ready` once it listens.
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kelvo/client/wg_credentials.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/json_write.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/net_addr.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/loopback.hpp"
#include "relay.hpp"

namespace {

using namespace kelvo;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The output length is four characters for each started group of three bytes. A 32-byte key gives
// 4 * ((32 + 2) / 3) = 44 characters, the last of them one '=' of padding.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

// Each byte becomes two lowercase hex digits with no separator, so a 32-byte key gives 64
// characters.
std::string hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// The file is truncated and the text gets a trailing newline. A file that could not be opened also
// ends in the throw, because the stream is then already failed and the flush check sees it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text << '\n';
  if (!f.flush()) throw Error(fmt::format("cannot write {}", path.string()));
}

// A key file as keygen writes it: 32 raw bytes.
core::KeyPair read_key(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A missing or unreadable file reads as zero bytes and is refused here, like any length other
  // than KEY_LEN.
  if (raw.size() != core::KEY_LEN) throw Error(fmt::format("{} must hold 32 bytes", path.string()));
  core::KeyPair pair;
  std::copy(raw.begin(), raw.end(), pair.secret.begin());
  // Only the secret is stored in the file. The public key is derived by multiplying it with the
  // X25519 base point u = 9.
  pair.public_key = core::x25519(pair.secret, core::Key{9});
  return pair;
}

// Address errors from parse_socket_addr propagate out of main's try block and end the process with
// status 1.
asio::ip::tcp::endpoint tcp_endpoint(const std::string& text) {
  auto a = parse_socket_addr(text);
  return {a.ip, a.port};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test relay and target server for kelvo"};
  std::vector<std::string> listen;
  std::string wg_peer, out_dir, server_key, control, client_ip = "10.77.0.2";
  std::uint16_t mtu = 1420;
  bool creds_twice = false;
  bool verbose = false;
  app.add_option("--listen", listen, "relay address IP:PORT (repeatable)")->required();
  app.add_option("--wg-peer", wg_peer, "the WireGuard peer's UDP endpoint IP:PORT")->required();
  app.add_option("--out", out_dir, "folder for the pin, the keys and the ready mark")->required();
  app.add_option("--server-key", server_key, "the server's static secret key file (32 bytes); generated if absent");
  app.add_option("--control", control, "unix datagram socket for fault switches");
  app.add_option("--client-ip", client_ip, "the client's tunnel address in the credentials");
  app.add_option("--mtu", mtu, "the tunnel MTU in the credentials");
  app.add_flag("--creds-twice", creds_twice, "send the credentials twice to every session");
  app.add_flag("-v,--verbose", verbose, "debug log");
  CLI11_PARSE(app, argc, argv);
  log::init_logging(verbose);
  try {
    asio::io_context io(1);
    const auto cert = test_support::make_cert();
    auto tls = test_support::server_context(cert, [](void*, test_support::ClientHelloInfo) {}, nullptr);
    // The public half is written to server_public_key, so a client can be given it whether the
    // secret came from --server-key or was generated for this run.
    const core::KeyPair server = server_key.empty() ? core::generate_keypair() : read_key(server_key);
    // Both WireGuard pairs are fresh each run. The client gets the peer's public key and its own
    // secret in the credentials, while the peer gets the other two halves through the files below.
    const core::KeyPair wg_peer_key = core::generate_keypair();
    const core::KeyPair wg_client_key = core::generate_keypair();

    test_relay::RelayOptions options;
    for (const auto& l : listen) options.listen.push_back(tcp_endpoint(l));
    const auto peer = parse_socket_addr(wg_peer);
    options.wg_peer = {peer.ip, peer.port};
    options.control_path = control;
    options.creds_twice = creds_twice;
    client::WgCredentialsPayload creds{base64(wg_peer_key.public_key), base64(wg_client_key.secret),
                                       asio::ip::make_address_v4(client_ip), mtu};
    options.credentials = json::to_json(creds);

    const fs::path out(out_dir);
    fs::create_directories(out);
    // The old ready mark goes first, so anything waiting on it cannot mistake a previous run's
    // files for this run's.
    fs::remove(out / "ready");
    write_file(out / "cert_hash", cert.sha256_hex);
    write_file(out / "server_public_key", hex(server.public_key));
    write_file(out / "wg_peer_private_key", base64(wg_peer_key.secret));
    write_file(out / "wg_client_public_key", base64(wg_client_key.public_key));

    // The constructor already starts the relay's threads and opens the listeners.
    test_relay::Relay relay(io, tls, server, std::move(options));
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](auto, int) { io.stop(); });
    // The ready mark is written last: after the key files, after listening has begun and after the
    // stop signals are hooked.
    write_file(out / "ready", "ready");
    // After SIGINT or SIGTERM, run returns and only then does `relay` go out of scope. That gives
    // the destructor the stopped `io` it requires.
    io.run();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
  return 0;
}
