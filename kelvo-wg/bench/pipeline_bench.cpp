// The client's whole per-packet pipeline in process, without a TUN device
// or sockets, for 1420-byte IP packets:
//   uplink:   WireGuard seal -> session send (seal, schedule, obfuscate) ->
//             data frame -> WebSocket frame -> TLS record into memory;
//   downlink: TLS records from memory -> WebSocket frames -> data frame ->
//             session receive (deobfuscate, reorder, open) -> WireGuard open.
// Each packet lives in one pooled buffer and every stage works in place.
// The far ends (the relay's TLS, the server's session, the WireGuard peer)
// work outside the timing, in batches. `allocs_per_packet` counts the heap
// allocations the timed stages make per packet.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "../../kelvo-client/tests/server_side.hpp"
#include "allocation_count.hpp"
#include "kelvo/client/session.hpp"
#include "kelvo/client/wg_mode.hpp"
#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/session_copies.hpp"
#include "kelvo/wg/tunnel_packet.hpp"
#include "kelvo/wireguard/tunnel.hpp"
#include "ws_frames.hpp"

namespace {

using namespace kelvo;
using Buffer = std::vector<std::uint8_t>;

constexpr std::size_t PACKET_LEN = 1420;
constexpr int BATCH = 256;  // packets between two turns of the far ends

Buffer ip_packet() {
  Buffer p(PACKET_LEN, 0x5a);
  const std::uint8_t header[20] = {0x45, 0, PACKET_LEN >> 8, PACKET_LEN & 0xff, 0, 0, 0, 0, 64, 17, 0, 0,
                                   10, 0, 0, 2, 10, 0, 0, 1};
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A TLS client and server joined by memory: what one writes the other can
// read once `carry` has moved the bytes.
struct TlsPair {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL* client = nullptr;
  SSL* server = nullptr;

  TlsPair() {
    auto cert = test_support::make_cert();
    BIO* pem = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x509 = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    pem = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    check(SSL_CTX_use_certificate(server_ctx, x509) == 1 && SSL_CTX_use_PrivateKey(server_ctx, key) == 1,
          "server certificate");
    X509_free(x509);
    EVP_PKEY_free(key);
    client = SSL_new(client_ctx);
    server = SSL_new(server_ctx);
    SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int round = 0; round < 10 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++round) {
      SSL_do_handshake(client);
      carry(client, server);
      SSL_do_handshake(server);
      carry(server, client);
    }
    check(SSL_is_init_finished(client) && SSL_is_init_finished(server), "TLS handshake");
  }
  ~TlsPair() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
  }

  // Moves what `from` wrote to where `to` reads.
  static void carry(SSL* from, SSL* to) {
    char chunk[16384];
    int n = 0;
    while ((n = BIO_read(SSL_get_wbio(from), chunk, sizeof chunk)) > 0) BIO_write(SSL_get_rbio(to), chunk, n);
  }
  // Reads and drops everything `ssl` can read.
  static void drain(SSL* ssl, Buffer& scratch) {
    while (SSL_read(ssl, scratch.data(), static_cast<int>(scratch.size())) > 0) {
    }
  }
};

// The client with its WireGuard peer and the server behind the relay.
struct Pipeline {
  wireguard::X25519Pair client_keys = wireguard::x25519_generate();
  wireguard::X25519Pair peer_keys = wireguard::x25519_generate();
  wireguard::WgTunnel tunnel{{client_keys.private_key, peer_keys.public_key, std::nullopt, std::nullopt, 1, nullptr,
                              nullptr}};
  wireguard::WgTunnel peer{{peer_keys.private_key, client_keys.public_key, std::nullopt, std::nullopt, 2, nullptr,
                            nullptr}};
  client::testing_peer::ServerSide server;
  client::Session session{server.server.public_key};
  TlsPair tls;
  Buffer wg_out = Buffer(65536), wg_in = Buffer(65536), scratch = Buffer(65536);
  const Buffer packet = ip_packet();

  Pipeline() {
    for (std::uint8_t id : {1, 2}) client::new_path_params(session, id);
    server.learn(session);
    // WireGuard's handshake; the first packet confirms the session.
    auto r = tunnel.encapsulate(packet, wg_out);
    r = peer.decapsulate(std::nullopt, r.packet, scratch);
    r = tunnel.decapsulate(std::nullopt, r.packet, wg_out);
    r = peer.decapsulate(std::nullopt, r.packet, wg_in);
    check(r.kind == wireguard::WgResultKind::ToTunnelV4, "WireGuard handshake");
  }
};

void report(benchmark::State& state, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_LEN));
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_PipelineUplink(benchmark::State& state) {
  Pipeline p;
  core::PacketPool pool;
  std::uint64_t allocs = 0;
  std::uint64_t before = bench::allocations();
  int in_batch = 0;
  for (auto _ : state) {
    // One buffer the whole way; the copy in stands for the TUN read.
    core::PacketBuffer buffer = pool.copy_of(p.packet);
    auto sealed = wg::encapsulate_in_place(p.tunnel, buffer);
    if (sealed.kind != wireguard::WgResultKind::ToNetwork) state.SkipWithError("WireGuard seal");
    auto scheduled = client::session_send_in_place(p.session, client::WG_DATA_STREAM, buffer);
    if (!scheduled) state.SkipWithError("session send");
    client::put_data_frame_header(buffer, p.session.session_id, scheduled->seq, scheduled->path_id);
    transport::detail::put_frame_in_place(buffer, transport::detail::WsOpcode::Binary);
    if (SSL_write(p.tls.client, buffer.data().data(), static_cast<int>(buffer.size())) <= 0) state.SkipWithError("TLS");
    if (++in_batch == BATCH) {
      allocs += bench::allocations() - before;
      state.PauseTiming();
      TlsPair::carry(p.tls.client, p.tls.server);
      TlsPair::drain(p.tls.server, p.scratch);
      in_batch = 0;
      state.ResumeTiming();
      before = bench::allocations();
    }
  }
  allocs += bench::allocations() - before;
  report(state, allocs);
}
BENCHMARK(BM_PipelineUplink);

// One server frame as the relay sends it: unmasked, Binary, one frame.
void put_server_frame(Buffer& out, std::span<const std::uint8_t> payload) {
  out.push_back(0x82);
  out.insert(out.end(), {126, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
}

// A batch of downlink packets, made by the peer and the server and written
// by the relay's TLS end, ready for the client to read.
void far_end_batch(Pipeline& p, std::uint32_t& seq) {
  Buffer frames;
  for (int i = 0; i < BATCH; ++i) {
    auto r = p.peer.encapsulate(p.packet, p.scratch);
    core::Bytes plain(4 + r.packet.size());
    plain[3] = static_cast<std::uint8_t>(client::WG_DATA_STREAM);
    std::copy(r.packet.begin(), r.packet.end(), plain.begin() + 4);
    const std::uint8_t path = static_cast<std::uint8_t>(1 + i % 2);
    core::ScheduledPacket scheduled{seq++, path, p.server.body(path, plain)};
    put_server_frame(frames, client::encode_data_frame(p.session.session_id, scheduled));
  }
  check(SSL_write(p.tls.server, frames.data(), static_cast<int>(frames.size())) > 0, "relay TLS");
  TlsPair::carry(p.tls.server, p.tls.client);
}

void BM_PipelineDownlink(benchmark::State& state) {
  Pipeline p;
  // The TLS read buffer, reused like the transport's: bytes [begin, end) not read yet.
  Buffer received(1 << 17);
  std::size_t begin = 0, end = 0;
  transport::detail::WsReader reader;
  core::PacketPool pool;
  std::vector<client::StreamBuffer> opened;
  std::uint32_t seq = 0;
  std::uint64_t allocs = 0;
  far_end_batch(p, seq);
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    // The next whole frame; a TLS read takes what there is.
    transport::detail::WsEvent event;
    for (;;) {
      std::size_t used = 0;
      event = reader.next(std::span(received.data() + begin, end - begin), used);
      begin += used;
      if (event.kind != transport::detail::WsEvent::Kind::None) break;
      std::memmove(received.data(), received.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      int n = SSL_read(p.tls.client, received.data() + end, static_cast<int>(received.size() - end));
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        continue;
      }
      allocs += bench::allocations() - before;
      state.PauseTiming();
      far_end_batch(p, seq);
      state.ResumeTiming();
      before = bench::allocations();
    }
    // Out of the read buffer into the message's own buffer; from there on in place.
    core::PacketBuffer message = pool.copy_of(event.payload);
    auto frame = client::take_data_frame_header(message);
    if (!frame) state.SkipWithError("data frame");
    opened.clear();
    client::session_receive_in_place(p.session, frame->path_id, frame->seq, std::move(message), opened);
    if (opened.size() != 1) state.SkipWithError("session receive");
    auto result = wg::decapsulate_in_place(p.tunnel, opened[0].packet);
    if (result.kind != wireguard::WgResultKind::ToTunnelV4) state.SkipWithError("WireGuard open");
    benchmark::DoNotOptimize(opened[0].packet.data().data());
  }
  allocs += bench::allocations() - before;
  report(state, allocs);
}
BENCHMARK(BM_PipelineDownlink);

}  // namespace
