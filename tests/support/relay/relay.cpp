#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <functional>
#include <map>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "target_server.hpp"

namespace kelvo::test_relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
using Outbox = asio::experimental::channel<void(boost::system::error_code, core::Bytes)>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* TARGET = "kelvo_test_relay";
constexpr std::uint32_t DATA_STREAM = 0;
constexpr std::uint32_t CREDENTIALS_STREAM = 0xFFFFFFFF;
constexpr std::size_t OUTBOX_FRAMES = 1024;
constexpr auto FLUSH_TICK = std::chrono::milliseconds(50);

std::string short_id(const client::SessionId& id) {
  return fmt::format("{:02x}", fmt::join(std::span(id).first(4), ""));
}

// One connected path: the frames waiting to go down it, and a way to drop it.
struct Link {
  Link(asio::any_io_executor ex, std::uint8_t id, std::function<void()> drop)
      : path_id(id), outbox(ex, OUTBOX_FRAMES), kill(std::move(drop)) {}
  std::uint8_t path_id;
  Outbox outbox;
  std::function<void()> kill;
};

struct SessionState {
  SessionState(asio::io_context& io, const core::KeyPair& server, const OpenedHandshake& first)
      : core(server, first), to_peer(io) {}
  ServerSession core;
  udp::socket to_peer;  // towards the WireGuard peer; one per session, like one client endpoint
  std::map<std::uint8_t, std::shared_ptr<Link>> links;
  std::size_t next_link = 0;
  bool credentials_sent = false;
  core::Bytes last_sealed;  // kept for the replay fault
};

// TLS, then the WebSocket upgrade; any other URL path gets 404.
asio::awaitable<bool> upgrade(Ws& ws) {
  auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
  if (ec) co_return false;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, req, tuple);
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

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
  return {static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size()};
}

// The next live path, in turn.
Link* pick_link(SessionState& s) {
  if (s.links.empty()) return nullptr;
  auto it = s.links.begin();
  std::advance(it, static_cast<long>(s.next_link++ % s.links.size()));
  return it->second.get();
}

void push(Link& link, core::Bytes frame) {
  if (!link.outbox.try_send(boost::system::error_code{}, std::move(frame)))
    KLOG_DEBUG(TARGET, fmt::format("path {} outbox full, frame dropped", link.path_id));
}

// Seals one stream packet and sends it down the next path; nothing without a path.
void send_down(SessionState& s, std::uint32_t stream, std::span<const std::uint8_t> payload) {
  Link* link = pick_link(s);
  if (link == nullptr) return;
  s.last_sealed = seal_stream_packet(s.core, stream, payload);
  push(*link, frame_for_path(s.core, link->path_id, s.core.downlink_seq++, s.last_sealed));
}

asio::awaitable<void> from_peer(std::shared_ptr<SessionState> s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s->to_peer.async_receive(asio::buffer(buf), tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an ICMP error of an earlier send, e.g. the peer not up yet
    send_down(*s, DATA_STREAM, std::span(buf.data(), n));
  }
}

}  // namespace

struct Relay::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, asio::ssl::context& tls, const core::KeyPair& key, RelayOptions opts)
      : io(io), tls(tls), server(key), options(std::move(opts)), flush_timer(io), accept_timer(io) {}

  asio::io_context& io;
  asio::ssl::context& tls;
  core::KeyPair server;
  RelayOptions options;
  std::map<client::SessionId, std::shared_ptr<SessionState>> sessions;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::optional<asio::local::datagram_protocol::socket> control;
  asio::steady_timer flush_timer;
  asio::steady_timer accept_timer;

  void start_listening() {
    if (!acceptors.empty()) return;
    for (const auto& ep : options.listen) {
      auto acceptor = std::make_shared<tcp::acceptor>(io, ep);
      acceptors.push_back(acceptor);
      asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    }
    KLOG_INFO(TARGET, fmt::format("listening on {} endpoint(s)", acceptors.size()));
  }

  void stop_listening() {
    for (auto& a : acceptors) a->close();
    acceptors.clear();
    KLOG_INFO(TARGET, "refusing connections");
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(tuple);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(shared_from_this(), std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<SessionState> session_for(const OpenedHandshake& hs) {
    auto& slot = sessions[hs.session_id];
    if (slot) return slot;
    slot = std::make_shared<SessionState>(io, server, hs);
    slot->to_peer.connect(options.wg_peer);
    asio::co_spawn(io, from_peer(slot), asio::detached);
    KLOG_INFO(TARGET, fmt::format("session {} opened (region {})", short_id(hs.session_id),
                                  log::debug_quote(hs.payload.desired_region)));
    return slot;
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket) {
    auto ws = std::make_shared<Ws>(std::move(socket), self->tls);
    if (!co_await upgrade(*ws)) co_return;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, tuple);
    if (ec) co_return;
    OpenedHandshake hs;
    try {
      hs = open_handshake(self->server, bytes_of(buffer));
      // Refuses parameters it cannot run before anything is registered.
      core::Obfuscator check(hs.params);
    } catch (const kelvo::Error& e) {
      KLOG_WARN(TARGET, fmt::format("handshake refused: {}", e.message()));
      co_return;
    }
    auto session = self->session_for(hs);
    const std::uint8_t path = hs.path_id;
    session->core.obfuscators.insert_or_assign(path, core::Obfuscator(hs.params));
    auto link = std::make_shared<Link>(ws->get_executor(), path, [ws] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    });
    if (auto old = session->links.find(path); old != session->links.end()) old->second->kill();
    session->links[path] = link;
    KLOG_INFO(TARGET, fmt::format("session {} path {} up", short_id(session->core.id), path));
    asio::co_spawn(self->io, write_loop(ws, link), asio::detached);
    if (!session->credentials_sent) {
      session->credentials_sent = true;
      self->send_credentials(*session);
      if (self->options.creds_twice) self->send_credentials(*session);
    }
    for (;;) {
      buffer.clear();
      auto [rec, size] = co_await ws->async_read(buffer, tuple);
      if (rec) break;
      if (!ws->got_binary()) continue;
      self->forward(*session, receive_uplink(session->core, path, bytes_of(buffer)));
    }
    if (auto it = session->links.find(path); it != session->links.end() && it->second == link)
      session->links.erase(it);
    link->outbox.close();
    link->kill();
    KLOG_INFO(TARGET, fmt::format("session {} path {} down", short_id(session->core.id), path));
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Link> link) {
    ws->binary(true);
    for (;;) {
      auto [ec, frame] = co_await link->outbox.async_receive(tuple);
      if (ec) co_return;
      auto [wec, n] = co_await ws->async_write(asio::buffer(frame), tuple);
      if (wec) {
        link->kill();
        co_return;
      }
    }
  }

  void send_credentials(SessionState& s) {
    const auto& text = options.credentials;
    send_down(s, CREDENTIALS_STREAM, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    KLOG_INFO(TARGET, fmt::format("session {} credentials sent", short_id(s.core.id)));
  }

  void forward(SessionState& s, const Uplink& up) {
    for (const auto& fault : up.faults) KLOG_WARN(TARGET, fault);
    for (const auto& packet : up.packets) {
      if (packet.stream_id != DATA_STREAM) {
        KLOG_DEBUG(TARGET, fmt::format("dropping uplink stream {}", packet.stream_id));
        continue;
      }
      boost::system::error_code ec;
      s.to_peer.send(asio::buffer(packet.payload), 0, ec);
    }
  }

  asio::awaitable<void> flush_loop() {
    for (;;) {
      flush_timer.expires_after(FLUSH_TICK);
      auto [ec] = co_await flush_timer.async_wait(tuple);
      if (ec) co_return;
      for (auto& [id, s] : sessions) forward(*s, flush_uplink(s->core));
    }
  }

  void inject_malformed() {
    for (auto& [id, s] : sessions) {
      for (auto& [path, link] : s->links) {
        push(*link, core::Bytes(10, 0xAB));  // shorter than a frame header
        // A pad count beyond the body; it takes no number, the next frame fills it.
        push(*link, client::encode_data_frame(s->core.id, core::ScheduledPacket{s->core.downlink_seq, path, {0xFF}}));
        core::Bytes garbage(40);
        core::fill_random(garbage);
        push(*link, frame_for_path(s->core, path, s->core.downlink_seq++, garbage));
        if (!s->last_sealed.empty()) push(*link, frame_for_path(s->core, path, s->core.downlink_seq++, s->last_sealed));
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
      for (auto& [id, s] : sessions) {
        for (auto& [path, link] : s->links)
          if (arg == "all" || arg == std::to_string(path)) link->kill();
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
      for (auto& [id, s] : sessions) send_credentials(*s);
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
};

Relay::Relay(asio::io_context& io, asio::ssl::context& tls, const core::KeyPair& server, RelayOptions options)
    : state_(std::make_shared<State>(io, tls, server, std::move(options))) {
  state_->start_listening();
  asio::co_spawn(io, state_->flush_loop(), asio::detached);
  if (!state_->options.control_path.empty()) {
    std::remove(state_->options.control_path.c_str());
    state_->control.emplace(io, asio::local::datagram_protocol::endpoint(state_->options.control_path));
    asio::co_spawn(io, state_->control_loop(), asio::detached);
  }
}

Relay::~Relay() = default;

}  // namespace kelvo::test_relay
