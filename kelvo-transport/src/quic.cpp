/*
 * A QUIC client transport that carries one bidirectional stream over a UDP socket, using ngtcp2
 * for QUIC and GnuTLS for its handshake. open builds a State, binds the socket, sets up the TLS
 * session and the ngtcp2 connection, then spawns receive_datagrams and run_timers. Each of those
 * feeds ngtcp2 and then calls flush, which writes every pending packet and re-arms the timer.
 * ngtcp2's callbacks update the State and signal its wake channel, which wait_for watches for open
 * and read_stream. All of this runs on one executor, and the shared State lives as long as any
 * coroutine or the QuicTransport still holds it.
 */
#include "kelvo/transport/quic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>

#include "detail.hpp"
#include "quic_native.hpp"

namespace kelvo::transport {

using detail::error_code;
using detail::error_text;
using Kind = TransportError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// The client's own transport parameters.
constexpr std::uint64_t MAX_DATA = 1 << 20;
// 256 << 10 is 262144 bytes per stream, a quarter of the 1 << 20 connection limit; read_stream
// credits back only what it hands out, so these also bound unread data.
constexpr std::uint64_t MAX_STREAM_DATA = 256 << 10;
// Sent to the peer as nanoseconds by start_connection, which is 30,000,000,000 here.
constexpr std::chrono::seconds MAX_IDLE{30};
// Size of the receive buffer, at least the largest UDP payload, so a datagram is never cut short.
constexpr std::size_t DATAGRAM_SIZE = 65536;

// Steady-clock nanoseconds since that clock's epoch; flush converts ngtcp2's expiry back through
// the same clock, so timer and library agree.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// GnuTLS randomness for connection IDs, stateless-reset tokens and ngtcp2's rand callback.
void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

}  // namespace

// One client connection; touched only on the loop it was opened from.
struct QuicTransport::State {
  // The socket, timer and channel all run on `loop`; the channel holds one signal, so notify never
  // blocks and extra signals collapse into the pending one.
  State(const asio::any_io_executor& loop, SharedQuicConfig c)
      : ex(loop), config(std::move(c)), socket(ex), timer(ex), wake(ex, 1) {
    // GnuTLS callbacks reach the connection through this; it yields null until start_connection
    // has created it.
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; };
    // Points at this object, so the State must stay where it is; it is always held by a
    // shared_ptr.
    conn_ref.user_data = this;
  }
  // The connection, which was given the session as its TLS handle, is deleted before the session.
  ~State() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
  }

  // The loop every operation on this connection runs on; stop_on_loop dispatches here.
  asio::any_io_executor ex;
  SharedQuicConfig config;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  // Signalled whenever the handshake, the stream or the connection changes.
  asio::experimental::channel<void(error_code)> wake;
  // Installed as the GnuTLS session pointer by start_tls; verify_quic_certificate follows it back
  // to this State.
  ngtcp2_crypto_conn_ref conn_ref{};
  gnutls_session_t session = nullptr;
  // Null until start_connection succeeds.
  ngtcp2_conn* conn = nullptr;
  // Both addresses form the ngtcp2 path; open fills them before start_connection.
  ngtcp2_sockaddr_union local_addr{};
  ngtcp2_sockaddr_union remote_addr{};
  // The relay; every outgoing datagram goes here.
  asio::ip::udp::endpoint peer;

  // Set by on_handshake_completed; send_connection_close writes nothing before it.
  bool handshake_done = false;
  bool stopped = false;
  std::optional<std::string> failure;  // the connection is over
  // Set by verify_quic_certificate; error_for appends it to the library's error text.
  const char* verifier_reason = nullptr;

  // Stays -1 until open has opened the stream after the handshake; flush writes stream data only
  // once it is set.
  std::int64_t stream_id = -1;
  std::vector<std::uint8_t> unacked;  // stream bytes from `unacked_base` on
  // Stream offset of unacked[0]: with base 100, unacked[5] is stream byte 105.
  std::uint64_t unacked_base = 0;
  std::size_t unsent = 0;  // index in `unacked` of the first byte not yet written
  // Set by finish_stream and cleared by flush once the FIN has gone out with the last byte.
  bool fin_queued = false;
  // Chunks in arrival order, added by on_stream_data and taken by read_stream.
  std::deque<std::vector<std::uint8_t>> received;
  bool peer_finished = false;

  // ngtcp2 needs each address length to match its family, so the length is chosen per family.
  ngtcp2_path path() {
    auto len = [](const ngtcp2_sockaddr_union& a) {
      return static_cast<ngtcp2_socklen>(a.sa.sa_family == AF_INET6 ? sizeof a.in6 : sizeof a.in);
    };
    return ngtcp2_path{{&local_addr.sa, len(local_addr)}, {&remote_addr.sa, len(remote_addr)}, nullptr};
  }

  // If a signal is already pending the send is dropped, which loses nothing, since wait_for
  // rechecks its condition after every wake.
  void notify() { wake.try_send(error_code{}); }

  // Ends the connection with `text`, telling the peer unless it closed first.
  void fail(std::string text, int liberr) {
    // Only the first failure's text is kept and only one close is sent.
    if (failure) return;
    failure = std::move(text);
    // DRAINING means the peer already closed and CLOSING means we did, so no close packet is
    // written for either.
    if (liberr != NGTCP2_ERR_DRAINING && liberr != NGTCP2_ERR_CLOSING) send_connection_close(liberr);
    notify();
  }

  void send_connection_close(int liberr) {
    // No close packet is written without a connection or before the handshake has completed.
    if (conn == nullptr || !handshake_done) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // With 0 the default close error stays; any other value is turned into the matching transport
    // error.
    if (liberr != 0) ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
    error_code ignored;
    // A single best-effort datagram; send errors are ignored because the connection is ending
    // anyway.
    if (n > 0) socket.send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), peer, 0, ignored);
  }

  std::string error_for(int liberr) {
    // A verifier refusal takes precedence, giving the library text followed by the recorded
    // reason.
    if (verifier_reason != nullptr) return fmt::format("{}: {}", ngtcp2_strerror(liberr), verifier_reason);
    if (liberr == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      // A peer closing with code 0x100 is reported as "closed by peer with error code 0x100".
      return fmt::format("closed by peer with error code {:#x}", ccerr.error_code);
    }
    return ngtcp2_strerror(liberr);
  }

  // Writes every packet the connection has to send, then re-arms the timer.
  void flush() {
    // After a failure or stop the connection sends nothing and the timer is left alone.
    if (failure || stopped || conn == nullptr) return;
    std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    // Once the stream cannot take more this round, the loop switches to write_pkt for acks and
    // control frames.
    bool stream_blocked = false;
    for (;;) {
      ngtcp2_ssize n;
      bool has_stream_data = stream_id >= 0 && (unsent < unacked.size() || fin_queued);
      if (has_stream_data && !stream_blocked) {
        // All unsent bytes are offered at once; `written` reports how many went into this packet.
        ngtcp2_vec data{unacked.data() + unsent, unacked.size() - unsent};
        ngtcp2_ssize written = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &written,
                                      fin_queued ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                      stream_id, &data, 1, now_ns());
        // The packet may take fewer than offered: with 3000 unsent bytes and one packet, `unsent`
        // advances by only what fit, and the next iteration offers the rest.
        if (written > 0) unsent += static_cast<std::size_t>(written);
        // Flow control or a closed write side is not an error: the loop goes on with packets that
        // carry no stream data.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
          stream_blocked = true;
          continue;
        }
        // The FIN only goes out with the final byte, so it is cleared only once every queued byte
        // is written, which stops it being queued again.
        if (written >= 0 && fin_queued && unsent == unacked.size()) fin_queued = false;
      } else {
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), now_ns());
      }
      // Any other library error ends the connection, and the timer is not re-armed after that.
      if (n < 0) return fail(error_for(static_cast<int>(n)), static_cast<int>(n));
      // Zero means the connection has nothing more to send right now.
      if (n == 0) break;
      error_code ignored;  // a lost datagram is sent again by QUIC itself
      socket.send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), peer, 0, ignored);
    }
    // The expiry is absolute steady-clock nanoseconds, matching now_ns, so it maps straight onto
    // the timer.
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // UINT64_MAX means no deadline, so the timer is set never to fire.
    if (expiry == UINT64_MAX) {
      timer.expires_at(Clock::time_point::max());
    } else {
      timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
    }
  }

  // Safe to call again: a close goes out only if the connection had not already failed, and
  // "connection dropped" is used only when no earlier failure exists.
  void stop() {
    if (stopped) return;
    if (!failure) send_connection_close(0);
    stopped = true;
    error_code ignored;
    // Closing the socket ends the pending receive, and cancelling wakes run_timers; both then find
    // `stopped` set and return.
    socket.close(ignored);
    timer.cancel();
    failure = failure.value_or("connection dropped");
    // Waiters in wait_for see `failure` set and give up.
    notify();
  }
};

namespace {

using State = QuicTransport::State;

// user_data is the State pointer that start_connection passed to ngtcp2_conn_client_new.
State& state_of(void* user_data) { return *static_cast<State*>(user_data); }

// Wakes open, which is waiting for exactly this flag.
int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  state_of(user_data).handshake_done = true;
  state_of(user_data).notify();
  return 0;
}

// The stream id is ignored because the connection opens only one stream; a chunk that carries only
// the FIN adds nothing but sets peer_finished.
int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t, const std::uint8_t* data,
                   std::size_t len, void* user_data, void*) {
  State& s = state_of(user_data);
  if (len > 0) s.received.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.peer_finished = true;
  s.notify();
  return 0;
}

// The peer holds every byte up to offset + len: they need not be kept.
int on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  State& s = state_of(user_data);
  std::uint64_t end = offset + len;
  // An acknowledgement wholly below the base covers bytes already dropped.
  if (end <= s.unacked_base) return 0;
  // The drop is capped at `unsent`, so bytes not yet written are never removed: with base 100 and
  // unsent 50, an ack of offset 100 and length 30 drops 30, leaving base 130 and unsent 20.
  auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(end - s.unacked_base, s.unsent));
  s.unacked.erase(s.unacked.begin(), s.unacked.begin() + static_cast<std::ptrdiff_t>(drop));
  s.unacked_base += drop;
  s.unsent -= drop;
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Fills each new connection ID with `cidlen` random bytes and gives it a random stateless-reset
// token.
int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// The ngtcp2_crypto helpers run the handshake and packet protection; the last five callbacks route
// events into the State.
ngtcp2_callbacks client_callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  return cb;
}

// Copies the endpoint's native socket address; the union has room for IPv4 and IPv6.
void to_sockaddr(const asio::ip::udp::endpoint& ep, ngtcp2_sockaddr_union& out) {
  std::memcpy(&out, ep.data(), ep.size());
}

// Holds its own shared_ptr, so the State lives until this loop ends.
asio::awaitable<void> receive_datagrams(std::shared_ptr<State> s) {
  std::vector<std::uint8_t> buf(DATAGRAM_SIZE);
  asio::ip::udp::endpoint sender;
  while (!s->stopped) {
    auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable));
    // After a stop or failure the connection is not touched again; any datagram just read is
    // dropped.
    if (s->stopped || s->failure) co_return;
    // Read errors are skipped and the loop goes on to the next datagram.
    if (ec) continue;  // a datagram that could not be read is lost like any other
    ngtcp2_sockaddr_union from{};
    to_sockaddr(sender, from);
    ngtcp2_path path = s->path();
    // The local side stays from the stored path, while the remote is the actual sender.
    path.remote = {&from.sa, static_cast<ngtcp2_socklen>(sender.size())};
    ngtcp2_pkt_info pi{};
    // Reading can run the callbacks synchronously: stream data, acknowledgements and handshake
    // completion.
    int rv = ngtcp2_conn_read_pkt(s->conn, &path, &pi, buf.data(), n, now_ns());
    if (rv != 0) {
      s->fail(s->error_for(rv), rv);
      co_return;
    }
    // Sends any acks or replies this packet called for and moves the timer to the new expiry.
    s->flush();
  }
}

// flush re-arms the timer with expires_at, which cancels a pending wait, so the wait also ends
// whenever the deadline moves.
asio::awaitable<void> run_timers(std::shared_ptr<State> s) {
  while (!s->stopped && !s->failure) {
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));  // fires or re-armed
    if (s->stopped || s->failure) co_return;
    // The deadline was moved later, so the loop goes back to waiting.
    if (now_ns() < ngtcp2_conn_get_expiry(s->conn)) continue;  // re-armed meanwhile
    int rv = ngtcp2_conn_handle_expiry(s->conn, now_ns());
    if (rv != 0) {
      s->fail(s->error_for(rv), rv);
      co_return;
    }
    s->flush();
  }
}

// Waits until `done` holds or the connection is over.
template <class Done>
asio::awaitable<void> wait_for(State& s, Done done) {
  while (!done() && !s.failure) co_await s.wake.async_receive(asio::use_awaitable);
}

// Throws before any library setup if the name is neither an IP literal nor a valid DNS name.
void start_tls(State& s, const std::string& server_name) {
  const auto& native = s.config->native();
  auto quic_error = [](const char* what) { return TransportError(Kind::Quic, what); };
  if (!is_valid_server_name(server_name)) throw quic_error("invalid dns name");
  if (gnutls_init(&s.session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set(s.session, native.priority) != 0 ||
      gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, native.credentials) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(s.session) != 0)
    throw quic_error("TLS session setup failed");
  // ngtcp2's GnuTLS helpers and verify_quic_certificate both find the connection through this
  // pointer.
  gnutls_session_set_ptr(s.session, &s.conn_ref);
  std::vector<gnutls_datum_t> protos;
  // The entries point into the config's strings, which s->config keeps alive.
  for (const auto& p : native.alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  gnutls_alpn_set_protocols(s.session, protos.data(), static_cast<unsigned>(protos.size()), 0);
  error_code not_ip;
  (void)asio::ip::make_address(server_name, not_ip);
  // Only a name that is not an IP literal is sent as the server name.
  if (not_ip) gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
}

void start_connection(State& s) {
  // Random destination and source connection IDs for the client's first packets.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = MAX_DATA;
  params.initial_max_stream_data_bidi_local = MAX_STREAM_DATA;
  params.initial_max_stream_data_bidi_remote = MAX_STREAM_DATA;
  params.initial_max_stream_data_uni = MAX_STREAM_DATA;
  params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(MAX_IDLE).count();
  ngtcp2_callbacks callbacks = client_callbacks();
  ngtcp2_path path = s.path();
  // Passing &s as user_data is what lets every callback reach this State.
  int rv = ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, &s);
  if (rv != 0) throw TransportError(Kind::Quic, ngtcp2_strerror(rv));
  // The session must be attached before the first flush sends the client's Initial packet.
  ngtcp2_conn_set_tls_native_handle(s.conn, s.session);
}

asio::awaitable<std::shared_ptr<State>> open(SocketAddr relay, std::string server_name, SharedQuicConfig config) {
  auto s = std::make_shared<State>(co_await asio::this_coro::executor, std::move(config));
  // Whatever was started is stopped unless the connection is handed over.
  std::unique_ptr<State, void (*)(State*)> guard(s.get(), [](State* st) { st->stop(); });
  error_code ec;
  // The socket is IPv4 and bound to any address with an ephemeral port.
  s->socket.open(asio::ip::udp::v4(), ec);
  if (!ec) s->socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) throw TransportError(Kind::Quic, error_text(ec));
  // Read after binding so the path carries the real local port.
  to_sockaddr(s->socket.local_endpoint(), s->local_addr);
  s->peer = asio::ip::udp::endpoint(relay.ip, relay.port);
  to_sockaddr(s->peer, s->remote_addr);

  start_tls(*s, server_name);
  start_connection(*s);
  // Both coroutines keep their own State copies and run until stop or a failure.
  asio::co_spawn(s->ex, receive_datagrams(s), asio::detached);
  asio::co_spawn(s->ex, run_timers(s), asio::detached);
  // Sends the client's first packets; the handshake then advances through receive_datagrams and
  // run_timers.
  s->flush();
  co_await wait_for(*s, [&] { return s->handshake_done; });
  // Both a failure and a stop set `failure`, which ends the wait above.
  if (s->failure) throw TransportError(Kind::Quic, *s->failure);

  int rv = ngtcp2_conn_open_bidi_stream(s->conn, &s->stream_id, nullptr);
  if (rv != 0) throw TransportError(Kind::Quic, ngtcp2_strerror(rv));
  // From here on the QuicTransport owns stopping the connection.
  guard.release();
  co_return s;
}

// Returns without waiting for delivery: bytes stay in `unacked` until on_acked drops them, and
// those flow control holds back go out on a later flush.
asio::awaitable<void> write_stream(std::shared_ptr<State> s, std::span<const std::uint8_t> message) {
  if (s->failure) throw TransportError(Kind::SendFailed, *s->failure);
  s->unacked.insert(s->unacked.end(), message.begin(), message.end());
  s->flush();
  co_return;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_stream(std::shared_ptr<State> s) {
  // Queued data is returned before end-of-stream or failure is reported.
  co_await wait_for(*s, [&] { return !s->received.empty() || s->peer_finished; });
  if (s->received.empty()) {
    if (s->peer_finished) co_return std::nullopt;
    // Nothing is queued and the peer did not finish, so the wait ended on a failure.
    throw TransportError(Kind::ReceiveFailed, *s->failure);
  }
  std::vector<std::uint8_t> chunk = std::move(s->received.front());
  s->received.pop_front();
  // Only what was taken is credited back, which bounds what waits here.
  ngtcp2_conn_extend_max_stream_offset(s->conn, s->stream_id, chunk.size());
  ngtcp2_conn_extend_max_offset(s->conn, chunk.size());
  s->flush();
  co_return chunk;
}

asio::awaitable<void> finish_stream(std::shared_ptr<State> s) {
  if (s->failure) throw TransportError(Kind::ConnectionFailed, *s->failure);
  s->fin_queued = true;
  s->flush();
  // Checked again because the flush itself can fail the connection.
  if (s->failure) throw TransportError(Kind::ConnectionFailed, *s->failure);
  co_return;
}

}  // namespace

int verify_quic_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  // The session pointer is the conn_ref that start_tls installed.
  State& s = state_of(ref->user_data);
  const auto* pinned = std::get_if<PinnedCertVerifier>(&s.config->tls().verifier());
  // Any verifier other than a pinned one accepts every certificate.
  if (pinned == nullptr) return 0;
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // The first certificate is the server's own, compared against the pinned hash.
  if (count > 0 && pinned->accepts({certs[0].data, certs[0].size})) return 0;
  // Kept for error_for, which adds it to the handshake error.
  s.verifier_reason = PIN_MISMATCH.data();
  return GNUTLS_E_CERTIFICATE_ERROR;
}

QuicTransport::QuicTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stop runs on the connection's loop; the State itself lives on until its coroutines finish.
QuicTransport::~QuicTransport() {
  detail::stop_on_loop(state_);
}

asio::awaitable<void> QuicTransport::send(std::span<const std::uint8_t> message) {
  co_await write_stream(state_, message);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> QuicTransport::recv() {
  co_return co_await read_stream(state_);
}

asio::awaitable<void> QuicTransport::close() { co_await finish_stream(state_); }

SocketAddr QuicTransport::peer_addr() const { return {state_->peer.address(), state_->peer.port()}; }

// Resolves only after the handshake has completed and the stream is open.
asio::awaitable<std::unique_ptr<QuicTransport>> connect_quic(SocketAddr relay, std::string server_name,
                                                             SharedQuicConfig config) {
  auto state = co_await open(relay, std::move(server_name), std::move(config));
  co_return std::make_unique<QuicTransport>(std::move(state));
}

}  // namespace kelvo::transport
