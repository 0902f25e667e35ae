/*
 * Minimal QUIC server for tests, built on ngtcp2 with GnuTLS: one UDP socket on IPv4 loopback, one
 * Conn per client endpoint and one timer coroutine per Conn. receive reads each datagram, starts a
 * connection when the endpoint is new or its old connection is closed, feeds the packet to ngtcp2
 * and flushes what ngtcp2 wants sent; run_timer handles ngtcp2's timeouts and flushes too.
 * Handshakes, ALPN, SNI and stream bytes are recorded in the Recorder, and the server never writes
 * stream data of its own. Everything runs on the server's I/O thread, which is stopped before Impl
 * is destroyed.
 */
#include "kelvo/test_support/quic_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kelvo::test_support {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

ngtcp2_tstamp now_ns() {
  // Nanoseconds on the steady clock; flush turns ngtcp2's expiry back into a time_point on this
  // same clock, so both must use Clock.
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Random bytes for connection ids, reset tokens and ngtcp2's rand callback.
void rnd(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

}  // namespace

struct QuicServer::Impl {
  // Per-client state, held by a shared_ptr in both the conns map and its run_timer coroutine.
  struct Conn {
    Impl* server = nullptr;
    udp::endpoint remote;
    ngtcp2_sockaddr_union local_addr{}, remote_addr{};
    // The GnuTLS session points at this ref, which ngtcp2's crypto helpers use to find the
    // ngtcp2_conn.
    ngtcp2_crypto_conn_ref ref{};
    gnutls_session_t session = nullptr;
    ngtcp2_conn* conn = nullptr;
    std::unique_ptr<asio::steady_timer> timer;
    // Set once the connection can send no more; flush and run_timer stop on it, and receive
    // replaces the Conn on the endpoint's next packet.
    bool closed = false;

    ~Conn() {
      // The ngtcp2 connection is deleted before the TLS session it uses.
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (session != nullptr) gnutls_deinit(session);
    }
    ngtcp2_path path() {
      // The lengths are those of IPv4 addresses, matching the IPv4 loopback socket.
      return {{&local_addr.sa, sizeof local_addr.in}, {&remote_addr.sa, sizeof remote_addr.in}, nullptr};
    }
  };

  Impl(asio::io_context& io, std::uint16_t port, Recorder<QuicServerRecord>& rec)
      : socket(io, udp::endpoint(asio::ip::address_v4::loopback(), port)), record(rec) {
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_priority_init(&priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  }
  ~Impl() {
    // Connections are dropped first, before the credentials and priority their sessions were set
    // up with.
    conns.clear();
    gnutls_certificate_free_credentials(credentials);
    gnutls_priority_deinit(priority);
  }

  udp::socket socket;
  Recorder<QuicServerRecord>& record;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;

  static Conn& conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

  // Most entries are ngtcp2's stock crypto helpers; the custom ones supply randomness and record
  // what the client did.
  static ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* p, std::size_t n, const ngtcp2_rand_ctx*) { rnd(p, n); };
    // `len` is the connection id length ngtcp2 asks for; the id and the stateless reset token are
    // both random.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      rnd(cid->data, len);
      cid->datalen = len;
      rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user_data) {
      Conn& c = conn_of(user_data);
      gnutls_datum_t alpn{};
      gnutls_alpn_get_selected_protocol(c.session, &alpn);
      char name[256] = {};
      std::size_t name_len = sizeof name - 1;
      unsigned type = 0;
      // Without SNI an empty name is recorded, so server_names, alpn and handshakes stay the same
      // length.
      if (gnutls_server_name_get(c.session, name, &name_len, &type, 0) != 0) name_len = 0;
      c.server->record.update([&](QuicServerRecord& r) {
        ++r.handshakes;
        r.alpn.emplace_back(reinterpret_cast<const char*>(alpn.data), alpn.size);
        r.server_names.emplace_back(name, name_len);
      });
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user_data, void*) {
      conn_of(user_data).server->record.update([&](QuicServerRecord& r) {
        r.stream_data.append(reinterpret_cast<const char*>(data), len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ++r.streams_finished;
      });
      // Each received byte is credited back to stream and connection flow control at once, so the
      // windows keep moving as data arrives.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    return cb;
  }

  std::shared_ptr<Conn> accept(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    // ngtcp2_accept rejects anything that is not a usable client Initial, so stray packets make no
    // connection; on this or any later setup failure null is returned and receive drops the map
    // entry.
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    auto c = std::make_shared<Conn>();
    c->server = this;
    c->remote = from;
    std::memcpy(&c->local_addr, socket.local_endpoint().data(), socket.local_endpoint().size());
    std::memcpy(&c->remote_addr, from.data(), from.size());
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
    c->ref.user_data = c.get();
    c->timer = std::make_unique<asio::steady_timer>(socket.get_executor());
    if (gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set(c->session, priority) != 0 ||
        gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0)
      return nullptr;
    gnutls_session_set_ptr(c->session, &c->ref);
    // "h2" when the client offers it.
    gnutls_datum_t protos[] = {{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2},
                               {reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8}};
    // SERVER_PRECEDENCE makes the server's order win, and MANDATORY fails the handshake when no
    // protocol matches.
    gnutls_alpn_set_protocols(c->session, protos, 2, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

    ngtcp2_cid scid;
    scid.datalen = 18;
    // A random 18-byte server connection id.
    rnd(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client checks that original_dcid echoes the destination id from its first Initial.
    params.original_dcid = hd.dcid;
    params.initial_max_streams_bidi = 8;
    // 1 MiB for the connection and 256 KiB per bidirectional stream in each direction, with a 30 s
    // idle timeout.
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 256 << 10;
    params.initial_max_stream_data_bidi_local = 256 << 10;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    ngtcp2_callbacks cb = callbacks();
    ngtcp2_path path = c->path();
    // c.get() becomes ngtcp2's user_data, which conn_of turns back into the Conn inside callbacks.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0)
      return nullptr;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    // The coroutine's shared_ptr keeps the Conn alive until run_timer exits.
    asio::co_spawn(socket.get_executor(), run_timer(c), asio::detached);
    return c;
  }

  // Tells the client why the connection ends.
  void close_with(Conn& c, int liberr) {
    c.closed = true;
    // A draining connection may not send, so it is only marked closed.
    if (liberr == NGTCP2_ERR_DRAINING) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    // The CONNECTION_CLOSE packet is sent straight away; a send failure is ignored.
    auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
    boost::system::error_code ignored;
    if (n > 0) socket.send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), c.remote, 0, ignored);
  }

  // Sends packets until ngtcp2 has nothing left, then arms the timer for the next expiry; a write
  // error marks the connection closed without telling the client.
  void flush(Conn& c) {
    if (c.closed) return;
    std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    for (;;) {
      auto n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, buf.data(), buf.size(), now_ns());
      if (n < 0) {
        c.closed = true;
        return;
      }
      if (n == 0) break;
      boost::system::error_code ignored;
      socket.send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), c.remote, 0, ignored);
    }
    auto expiry = ngtcp2_conn_get_expiry(c.conn);
    // UINT64_MAX means no expiry, so the timer waits forever.
    c.timer->expires_at(expiry == UINT64_MAX ? Clock::time_point::max()
                                             : Clock::time_point(std::chrono::nanoseconds(expiry)));
  }

  asio::awaitable<void> run_timer(std::shared_ptr<Conn> c) {
    while (!c->closed) {
      co_await c->timer->async_wait(tuple);
      if (c->closed) co_return;
      // expires_at in flush cancels a pending wait, so wakeups can come early; those just wait
      // again.
      if (now_ns() < ngtcp2_conn_get_expiry(c->conn)) continue;
      if (ngtcp2_conn_handle_expiry(c->conn, now_ns()) != 0) {
        c->closed = true;
        co_return;
      }
      flush(*c);
    }
  }

  asio::awaitable<void> receive() {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, tuple);
      // Aborted means the socket was closed or cancelled; any other error skips the datagram.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // operator[] inserts an empty entry for a new endpoint, erased again below when accept
      // fails.
      auto& c = conns[from];
      if (!c || c->closed) {
        // Cancelling wakes the old run_timer, which sees closed and exits.
        if (c) c->timer->cancel();
        c = accept(from, buf.data(), n);
        if (!c) {
          conns.erase(from);
          continue;
        }
      }
      ngtcp2_path path = c->path();
      ngtcp2_pkt_info pi{};
      // A read error sends CONNECTION_CLOSE and stops the timer; the entry stays, so the next
      // packet from that endpoint starts a new connection.
      if (int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, buf.data(), n, now_ns()); rv != 0) {
        close_with(*c, rv);
        c->timer->cancel();
        continue;
      }
      flush(*c);
    }
  }
};

QuicServer::QuicServer(TestCert cert, std::uint16_t port) {
  // Impl must exist first, because the certificate below goes into its credentials; receive starts
  // only after that, so no handshake runs without them.
  impl_ = std::make_unique<Impl>(thread_.io(), port, record_);
  gnutls_datum_t cert_pem{reinterpret_cast<unsigned char*>(cert.cert_pem.data()),
                          static_cast<unsigned>(cert.cert_pem.size())};
  gnutls_datum_t key_pem{reinterpret_cast<unsigned char*>(cert.key_pem.data()),
                         static_cast<unsigned>(cert.key_pem.size())};
  if (gnutls_certificate_set_x509_key_mem2(impl_->credentials, &cert_pem, &key_pem, GNUTLS_X509_FMT_PEM, nullptr,
                                           0) < 0)
    throw std::runtime_error("QUIC test server: certificate not accepted");
  // Reads back the bound port, which matters when `port` was 0.
  port_ = impl_->socket.local_endpoint().port();
  asio::co_spawn(thread_.io(), impl_->receive(), asio::detached);
}

QuicServer::~QuicServer() {
  // Stopping the thread first means no handler runs while Impl is torn down.
  thread_.stop();
  impl_.reset();
}

}  // namespace kelvo::test_support
