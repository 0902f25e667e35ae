#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/test_support/session_copies.hpp"
#include "peer_udp.hpp"
#include "target_server.hpp"
#include "client_frames.hpp"

namespace kelvo::test_relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
using Payloads = std::span<const std::span<const std::uint8_t>>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* TARGET = "kelvo_test_relay";
constexpr std::uint32_t DATA_STREAM = 0;
constexpr std::uint32_t CREDENTIALS_STREAM = 0xFFFFFFFF;
constexpr std::size_t OUTBOX_FRAMES = 1024;
constexpr std::size_t WRITE_BATCH = 64 * 1024;
constexpr auto FLUSH_TICK = std::chrono::milliseconds(50);

std::string short_id(const client::SessionId& id) {
  return fmt::format("{:02x}", fmt::join(std::span(id).first(4), ""));
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One connection, on its listener's thread, where everything of it is
// touched: the frames waiting to go down it and the one writer that sends
// them, many per write. Other threads reach it through `on_its_thread`.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(std::shared_ptr<Ws> socket) : ws(std::move(socket)), ex(ws->get_executor()) {}

  std::shared_ptr<Ws> ws;
  const asio::any_io_executor ex;
  std::uint8_t path_id = 0;  // once its handshake is read
  std::deque<std::pair<Opcode, core::Bytes>> queue;
  bool writing = false;
  bool closing = false;  // a Close is queued: the writer ends the connection with it
  bool ended = false;

  template <class F>
  void on_its_thread(F f) {
    asio::post(ex, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // Binary frames past OUTBOX_FRAMES waiting are dropped; nothing is taken
  // after a Close.
  void push(Opcode opcode, core::Bytes payload) {
    if (ended || closing) return;
    if (opcode == Opcode::Binary && queue.size() >= OUTBOX_FRAMES) {
      KLOG_DEBUG(TARGET, fmt::format("path {} outbox full, frame dropped", path_id));
      return;
    }
    closing = opcode == Opcode::Close;
    queue.emplace_back(opcode, std::move(payload));
    if (!writing) {
      writing = true;
      asio::co_spawn(ex, write_loop(shared_from_this()), asio::detached);
    }
  }

  void kill() {
    if (ended) return;
    ended = true;
    queue.clear();
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Link> link) {
    std::vector<std::uint8_t> out;
    while (!link->queue.empty() && !link->ended) {
      out.clear();
      bool close_after = false;
      while (!link->queue.empty() && out.size() < WRITE_BATCH && !close_after) {
        auto& [opcode, payload] = link->queue.front();
        put_server_frame(out, opcode, payload);
        close_after = opcode == Opcode::Close;
        link->queue.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(link->ws->next_layer(), asio::buffer(out), tuple);
      // The client's close waits for our Close and the end of TLS.
      if (!ec && close_after) co_await link->ws->next_layer().async_shutdown(tuple);
      if (ec || close_after) link->kill();
    }
    link->writing = false;
  }
};

struct SessionState {
  SessionState(asio::io_context& downlink, const core::KeyPair& server, const OpenedHandshake& first)
      : core(server, first), to_peer(downlink) {}
  std::mutex mutex;  // guards everything below but the socket, which is set up before it is shared
  // Taken before `mutex` is let go by whoever sends what the uplink
  // released, so that the datagrams leave in order without the sends
  // holding up the session.
  std::mutex send_turn;
  ServerSession core;
  udp::socket to_peer;  // towards the WireGuard peer; one per session, like one client endpoint
  std::map<std::uint8_t, std::shared_ptr<Link>> links;
  std::size_t next_link = 0;
  bool credentials_sent = false;
  core::Bytes last_sealed;  // kept for the replay fault
};

// TLS, then the WebSocket upgrade; any other URL path gets 404. `rest` keeps
// what came in behind the upgrade request.
asio::awaitable<bool> upgrade(Ws& ws, beast::flat_buffer& rest) {
  auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
  if (ec) co_return false;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(ws.next_layer(), rest, req, tuple);
  if (rec) co_return false;
  if (req.target() != "/kelvo-relay/" || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, tuple);
    co_return false;
  }
  auto [aec] = co_await ws.async_accept(req, tuple);
  co_return !aec;
}

// The next live path, in turn; there is one.
Link* pick_link(SessionState& s) {
  auto it = s.links.begin();
  std::advance(it, static_cast<long>(s.next_link++ % s.links.size()));
  return it->second.get();
}

// Hands each link its frames on its own thread, in order.
void deliver(std::map<Link*, std::vector<core::Bytes>>& frames) {
  for (auto& [link, batch] : frames) {
    link->on_its_thread([batch = std::move(batch)](Link& l) mutable {
      for (auto& frame : batch) l.push(Opcode::Binary, std::move(frame));
    });
  }
}

// Seals each payload as a packet of `stream` and sends it down the next path
// in turn; nothing without a path. The caller holds the session's lock.
void send_down(SessionState& s, std::uint32_t stream, Payloads payloads) {
  if (s.links.empty()) return;
  std::map<Link*, std::vector<core::Bytes>> frames;
  for (const auto& payload : payloads) {
    Link* link = pick_link(s);
    s.last_sealed = seal_stream_packet(s.core, stream, payload);
    frames[link].push_back(frame_for_path(s.core, link->path_id, s.core.downlink_seq++, s.last_sealed));
  }
  deliver(frames);
}

// What the session's uplink released, to the peer, in order: `lock` holds
// the session, and is let go once the send's turn is ours.
void forward(SessionState& s, std::unique_lock<std::mutex>& lock, const std::vector<Uplink>& released) {
  std::vector<std::span<const std::uint8_t>> datagrams;
  for (const auto& up : released) {
    for (const auto& fault : up.faults) KLOG_WARN(TARGET, fault);
    for (const auto& packet : up.packets) {
      if (packet.stream_id != DATA_STREAM) {
        KLOG_DEBUG(TARGET, fmt::format("dropping uplink stream {}", packet.stream_id));
        continue;
      }
      datagrams.emplace_back(packet.payload);
    }
  }
  std::lock_guard turn(s.send_turn);
  lock.unlock();
  send_datagrams(s.to_peer.native_handle(), datagrams);
}

asio::awaitable<void> from_peer(std::shared_ptr<SessionState> s) {
  DatagramBatch batch;
  for (;;) {
    auto [ec] = co_await s->to_peer.async_wait(udp::socket::wait_read, tuple);
    if (ec == asio::error::operation_aborted) co_return;
    // An error of an earlier send (the peer not up yet) is taken by the next receive.
    for (;;) {
      const auto datagrams = batch.receive(s->to_peer.native_handle());
      if (!datagrams.empty()) {
        std::lock_guard lock(s->mutex);
        send_down(*s, DATA_STREAM, datagrams);
      }
      if (datagrams.size() < DATAGRAM_BATCH) break;
    }
  }
}

}  // namespace

// A thread with an event loop of its own, running until the relay goes.
struct Relay::Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};

  ~Worker() { stop(); }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

struct Relay::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, std::vector<asio::io_context*> listener_io, asio::io_context& downlink_io,
        asio::ssl::context& tls, const core::KeyPair& key, RelayOptions opts)
      : io(io),
        listener_io(std::move(listener_io)),
        downlink_io(downlink_io),
        tls(tls),
        server(key),
        options(std::move(opts)),
        flush_timer(io),
        accept_timer(io) {}

  asio::io_context& io;
  const std::vector<asio::io_context*> listener_io;  // by listen endpoint
  asio::io_context& downlink_io;
  asio::ssl::context& tls;
  const core::KeyPair server;
  const RelayOptions options;
  std::mutex sessions_mutex;  // never held while a session's lock is taken
  std::map<client::SessionId, std::shared_ptr<SessionState>> sessions;
  // On `io` only:
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::optional<asio::local::datagram_protocol::socket> control;
  asio::steady_timer flush_timer;
  asio::steady_timer accept_timer;

  std::vector<std::shared_ptr<SessionState>> all_sessions() {
    std::lock_guard lock(sessions_mutex);
    std::vector<std::shared_ptr<SessionState>> out;
    for (auto& [id, s] : sessions) out.push_back(s);
    return out;
  }

  void start_listening() {
    if (!acceptors.empty()) return;
    for (std::size_t i = 0; i < options.listen.size(); ++i) {
      auto acceptor = std::make_shared<tcp::acceptor>(io, options.listen[i]);
      acceptors.push_back(acceptor);
      asio::co_spawn(io, accept_loop(acceptor, *listener_io[i]), asio::detached);
    }
    KLOG_INFO(TARGET, fmt::format("listening on {} endpoint(s)", acceptors.size()));
  }

  void stop_listening() {
    for (auto& a : acceptors) a->close();
    acceptors.clear();
    KLOG_INFO(TARGET, "refusing connections");
  }

  // Accepts here, so that refusing takes effect at once; each connection
  // then runs on the listener's thread.
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, asio::io_context& listener) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(listener, tuple);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(listener, serve(shared_from_this(), std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<SessionState> session_for(const OpenedHandshake& hs) {
    std::lock_guard lock(sessions_mutex);
    auto& slot = sessions[hs.session_id];
    if (slot) return slot;
    slot = std::make_shared<SessionState>(downlink_io, server, hs);
    slot->to_peer.connect(options.wg_peer);
    size_socket_buffers(slot->to_peer.native_handle(), PEER_SOCKET_BUFFER);
    asio::co_spawn(downlink_io, from_peer(slot), asio::detached);
    KLOG_INFO(TARGET, fmt::format("session {} opened (region {})", short_id(hs.session_id),
                                  log::debug_quote(hs.payload.desired_region)));
    return slot;
  }

  // The path's first message: its handshake. Registers the path on its
  // session, or gives nothing when the handshake is refused.
  std::shared_ptr<SessionState> open_path(Link& link, std::span<const std::uint8_t> message) {
    OpenedHandshake hs;
    try {
      hs = open_handshake(server, message);
      // Refuses parameters it cannot run before anything is registered.
      core::Obfuscator check(hs.params);
    } catch (const kelvo::Error& e) {
      KLOG_WARN(TARGET, fmt::format("handshake refused: {}", e.message()));
      return nullptr;
    }
    auto session = session_for(hs);
    std::lock_guard lock(session->mutex);
    const std::uint8_t path = hs.path_id;
    link.path_id = path;
    session->core.obfuscators.insert_or_assign(path, core::Obfuscator(hs.params));
    if (auto old = session->links.find(path); old != session->links.end())
      old->second->on_its_thread([](Link& l) { l.kill(); });
    session->links[path] = link.shared_from_this();
    KLOG_INFO(TARGET, fmt::format("session {} path {} up", short_id(session->core.id), path));
    if (!session->credentials_sent) {
      session->credentials_sent = true;
      send_credentials(*session);
      if (options.creds_twice) send_credentials(*session);
    }
    return session;
  }

  // One connection: the upgrade, the path's handshake, then every message
  // that one read brings, handled together under the session's lock.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket) {
    auto ws = std::make_shared<Ws>(std::move(socket), self->tls);
    beast::flat_buffer rest;
    if (!co_await upgrade(*ws, rest)) co_return;
    auto link = std::make_shared<Link>(ws);
    ClientFrames frames;
    auto room = frames.room();
    const std::size_t early = std::min(rest.size(), room.size());
    std::memcpy(room.data(), rest.cdata().data(), early);
    frames.received(early);
    std::shared_ptr<SessionState> session;
    for (bool open = true; open;) {
      std::vector<Uplink> released;
      std::unique_lock<std::mutex> lock;
      while (auto message = frames.next()) {
        const Opcode opcode = message->opcode;
        const auto payload = message->payload;
        if (opcode == Opcode::Close) {
          link->push(Opcode::Close, {});
          open = false;
          break;
        }
        if (opcode == Opcode::Ping) link->push(Opcode::Pong, core::Bytes(payload.begin(), payload.end()));
        if (opcode == Opcode::Ping || opcode == Opcode::Pong) continue;
        if (!session) {
          session = self->open_path(*link, payload);
          if (!session) {
            link->kill();
            co_return;
          }
          continue;
        }
        if (opcode != Opcode::Binary) continue;
        if (!lock) lock = std::unique_lock(session->mutex);
        released.push_back(receive_uplink(session->core, link->path_id, payload));
      }
      if (lock) forward(*session, lock, released);
      if (!open || frames.broken()) break;
      room = frames.room();
      auto [ec, n] = co_await ws->next_layer().async_read_some(asio::buffer(room.data(), room.size()), tuple);
      if (ec) break;
      frames.received(n);
    }
    if (!link->closing) link->kill();
    if (!session) co_return;
    {
      std::lock_guard lock(session->mutex);
      if (auto it = session->links.find(link->path_id); it != session->links.end() && it->second == link)
        session->links.erase(it);
    }
    KLOG_INFO(TARGET, fmt::format("session {} path {} down", short_id(session->core.id), link->path_id));
  }

  // The caller holds the session's lock.
  void send_credentials(SessionState& s) {
    const std::span<const std::uint8_t> text = bytes_of(options.credentials);
    send_down(s, CREDENTIALS_STREAM, std::span(&text, 1));
    KLOG_INFO(TARGET, fmt::format("session {} credentials sent", short_id(s.core.id)));
  }

  asio::awaitable<void> flush_loop() {
    for (;;) {
      flush_timer.expires_after(FLUSH_TICK);
      auto [ec] = co_await flush_timer.async_wait(tuple);
      if (ec) co_return;
      for (auto& s : all_sessions()) {
        std::unique_lock lock(s->mutex);
        forward(*s, lock, {flush_uplink(s->core)});
      }
    }
  }

  void inject_malformed() {
    for (auto& s : all_sessions()) {
      std::lock_guard lock(s->mutex);
      for (auto& [path, link] : s->links) {
        std::vector<core::Bytes> bad;
        bad.push_back(core::Bytes(10, 0xAB));  // shorter than a frame header
        // A pad count beyond the body; it takes no number, the next frame fills it.
        bad.push_back(client::encode_data_frame(s->core.id, core::ScheduledPacket{s->core.downlink_seq, path, {0xFF}}));
        core::Bytes garbage(40);
        core::fill_random(garbage);
        bad.push_back(frame_for_path(s->core, path, s->core.downlink_seq++, garbage));
        if (!s->last_sealed.empty()) bad.push_back(frame_for_path(s->core, path, s->core.downlink_seq++, s->last_sealed));
        std::map<Link*, std::vector<core::Bytes>> frames{{link.get(), std::move(bad)}};
        deliver(frames);
      }
    }
    KLOG_INFO(TARGET, "malformed frames injected");
  }

  void command(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto space = text.find(' ');
    const std::string_view verb = text.substr(0, space);
    const std::string arg(space == std::string_view::npos ? std::string_view{} : text.substr(space + 1));
    KLOG_INFO(TARGET, fmt::format("control: {}", log::debug_quote(text)));
    if (verb == "close-path") {
      for (auto& s : all_sessions()) {
        std::lock_guard lock(s->mutex);
        for (auto& [path, link] : s->links)
          if (arg == "all" || arg == std::to_string(path)) link->on_its_thread([](Link& l) { l.kill(); });
      }
    } else if (verb == "refuse" || verb == "refuse-for") {
      stop_listening();
      accept_timer.cancel();
      if (verb == "refuse-for") {
        accept_timer.expires_after(std::chrono::seconds(std::stoul(arg)));
        accept_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
          if (!ec) self->start_listening();
        });
      }
    } else if (verb == "accept") {
      accept_timer.cancel();
      start_listening();
    } else if (verb == "inject-malformed") {
      inject_malformed();
    } else if (verb == "send-creds") {
      for (auto& s : all_sessions()) {
        std::lock_guard lock(s->mutex);
        send_credentials(*s);
      }
    } else {
      KLOG_WARN(TARGET, fmt::format("unknown control command {}", log::debug_quote(text)));
    }
  }

  asio::awaitable<void> control_loop() {
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await control->async_receive(asio::buffer(buf), tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      try {
        command(std::string_view(buf, n));
      } catch (const std::exception& e) {
        KLOG_WARN(TARGET, fmt::format("control command failed: {}", e.what()));
      }
    }
  }

  // Before the threads' loops go: what the sessions hold of them.
  void forget_sessions() {
    for (auto& s : all_sessions()) {
      std::lock_guard lock(s->mutex);
      s->links.clear();
    }
    std::lock_guard lock(sessions_mutex);
    sessions.clear();
  }
};

Relay::Relay(asio::io_context& io, asio::ssl::context& tls, const core::KeyPair& server, RelayOptions options) {
  std::vector<asio::io_context*> listener_io;
  for (std::size_t i = 0; i < options.listen.size(); ++i) {
    listeners_.push_back(std::make_unique<Worker>());
    listener_io.push_back(&listeners_.back()->io);
  }
  downlink_ = std::make_unique<Worker>();
  state_ = std::make_shared<State>(io, std::move(listener_io), downlink_->io, tls, server, std::move(options));
  state_->start_listening();
  asio::co_spawn(io, state_->flush_loop(), asio::detached);
  if (!state_->options.control_path.empty()) {
    std::remove(state_->options.control_path.c_str());
    state_->control.emplace(io, asio::local::datagram_protocol::endpoint(state_->options.control_path));
    asio::co_spawn(io, state_->control_loop(), asio::detached);
  }
}

// The connections go with their listeners' loops, then the peer sockets with
// the downlink loop; what waits on the caller's loop goes with it.
Relay::~Relay() {
  for (auto& w : listeners_) w->stop();
  downlink_->stop();
  state_->forget_sessions();
  listeners_.clear();
  downlink_.reset();
}

}  // namespace kelvo::test_relay
