// Downlink routing, the wait for the server's credentials and the I/O loop
// between the pumps' channels and a path, against the server's side of the
// session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <future>
#include <thread>

#include "fake_peer.hpp"
#include "relay/target_server.hpp"
#include "kelvo/client/wg_mode.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/packets.hpp"
#include "kelvo/test_support/throws.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

core::Bytes bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

const std::string CREDS_JSON =
    R"({"server_pub":"c2VydmVy","client_priv":"Y2xpZW50","client_ip":"10.7.0.2","mtu":1420})";

WgCredentialsPayload creds_payload() {
  return {"c2VydmVy", "Y2xpZW50", asio::ip::make_address_v4("10.7.0.2"), 1420};
}

template <class T>
std::vector<T> drain(Receiver<T>& rx) {
  std::vector<T> out;
  std::optional<T> v;
  while (rx.try_receive(v) == Receiver<T>::Poll::Value) out.push_back(*std::exchange(v, std::nullopt));
  return out;
}

class WgModeTest : public ::testing::Test {
 protected:
  // One worker: the loop of the run, which the test's steps are handed to.
  // Declared first, so gone last; shut down after each test, so that what
  // the loop's tasks shared is then the test thread's alone.
  Runtime runtime{1};

  void TearDown() override { runtime.shutdown(); }
  test_support::LogCapture logs;

  void run(asio::awaitable<void> step) {
    runtime.block_on([](asio::any_io_executor loop, asio::awaitable<void> s) -> asio::awaitable<bool> {
      co_await hand_off(loop, std::move(s));
      co_return true;
    }(runtime.workers(), std::move(step)));
  }
  template <class F>
  auto on_loop(F step) {
    return test_support::on_loop(runtime.workers(), std::move(step));
  }

  template <class T>
  std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    return make_channel<T>(runtime.workers(), capacity);
  }

  // Waits, generously, for a log line containing `part`.
  bool wait_for_line(std::string_view part) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& line : logs.lines())
        if (line.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(WgModeTest, PacketsGoByStreamId) {
  auto [to_wg, from_loop] = channel<core::PacketBuffer>(8);
  auto [creds_tx, creds_rx] = channel<WgCredentialsPayload>(WG_CREDS_CAPACITY);
  struct Case {
    std::uint32_t stream_id;
    std::string payload;
    std::vector<core::Bytes> datagrams;
    std::vector<WgCredentialsPayload> creds;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {0, "", {core::Bytes{}}, {}, {}},
      {0, "dgram", {bytes("dgram")}, {}, {}},
      {1, "x", {}, {}, {"DEBUG kelvo_client::wg_mode: WG-mode: dropping unexpected stream_id=1 on downlink"}},
      {0xFFFFFFFE, "x", {}, {},
       {"DEBUG kelvo_client::wg_mode: WG-mode: dropping unexpected stream_id=4294967294 on downlink"}},
      {WG_CREDENTIALS_STREAM, CREDS_JSON, {}, {creds_payload()},
       {"INFO kelvo_client::wg_mode: received WG credentials from server client_ip=10.7.0.2 mtu=1420"}},
      {WG_CREDENTIALS_STREAM, R"({"server_pub":"a","client_priv":"b","client_ip":"10.7.0.2"})", {}, {},
       {"WARN kelvo_client::wg_mode: WG credentials JSON parse: missing field `mtu` at line 1 column 59"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    run(route_downlink_packet({c.stream_id, test_support::packet_of(bytes(c.payload))}, to_wg, creds_tx));
    std::vector<core::Bytes> datagrams;
    for (const auto& datagram : drain(from_loop)) datagrams.push_back(test_support::bytes_of(datagram));
    EXPECT_EQ(datagrams, c.datagrams) << c.stream_id << " " << c.payload;
    EXPECT_EQ(drain(creds_rx), c.creds) << c.stream_id << " " << c.payload;
    auto lines = logs.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), c.lines)
        << c.stream_id << " " << c.payload;
    seen = lines.size();
  }
}

TEST_F(WgModeTest, SurplusCredentialsAreDroppedWithoutStallingTheLoop) {
  auto [to_wg, from_loop] = channel<core::PacketBuffer>(8);
  auto [creds_tx, creds_rx] = channel<WgCredentialsPayload>(WG_CREDS_CAPACITY);
  for (int i = 0; i < 6; ++i)
    run(route_downlink_packet({WG_CREDENTIALS_STREAM, test_support::packet_of(bytes(CREDS_JSON))}, to_wg, creds_tx));
  EXPECT_EQ(drain(creds_rx).size(), WG_CREDS_CAPACITY);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "INFO kelvo_client::wg_mode: received WG credentials from server client_ip=10.7.0.2 mtu=1420");
  EXPECT_EQ(lines[5], "DEBUG kelvo_client::wg_mode: WG-mode: no room in wg_creds, dropping surplus WG credentials");

  // With the bring-up's end gone, a record is dropped without a word.
  { auto gone = std::move(creds_rx); }
  run(route_downlink_packet({WG_CREDENTIALS_STREAM, test_support::packet_of(bytes(CREDS_JSON))}, to_wg, creds_tx));
  lines = logs.lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[8], "INFO kelvo_client::wg_mode: received WG credentials from server client_ip=10.7.0.2 mtu=1420");
}

TEST_F(WgModeTest, CredentialsWait) {
  EXPECT_EQ(duration_debug(30s), "30s");
  EXPECT_EQ(duration_debug(0s), "0ns");

  // Already waiting: taken even with no time at all.
  auto [tx, rx] = channel<WgCredentialsPayload>(WG_CREDS_CAPACITY);
  ASSERT_TRUE(tx.try_send(creds_payload()));
  EXPECT_EQ(runtime.block_on(wait_for_wg_credentials(rx, 0s)), creds_payload());

  auto error_of = [&](Receiver<WgCredentialsPayload>& r, std::chrono::seconds timeout) {
    try {
      runtime.block_on(wait_for_wg_credentials(r, timeout));
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(rx, 0s), "timed out after 0ns waiting for WG credentials from server");
  EXPECT_EQ(error_of(rx, 1s), "timed out after 1s waiting for WG credentials from server");

  // Arriving later, within the limit; or the loop gone first.
  auto later = [](Sender<WgCredentialsPayload> tx) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 200ms);
    co_await wait.async_wait(asio::use_awaitable);
    (void)tx.try_send(creds_payload());
  };
  EXPECT_EQ(runtime.block_on([&]() -> asio::awaitable<WgCredentialsPayload> {
    asio::co_spawn(co_await asio::this_coro::executor, later(tx), asio::detached);
    co_return co_await wait_for_wg_credentials(rx, std::chrono::seconds::max());
  }()),
            creds_payload());
  tx = {};
  EXPECT_EQ(error_of(rx, 30s), "WG credentials channel closed before any payload arrived");
}

// The loop with one path whose far end is the test's: uplink datagrams come
// out as frames the server opens, downlink frames come back as datagrams,
// and a path that dies is reconnected on the tick.
// The server's end of every connect of path 0, kept by the loop.
struct FarEnd {
  explicit FarEnd(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::mutex mutex;
  testing_peer::FakePeer peer;
  std::vector<Receiver<core::PacketBuffer>> path_frames;  // one per connect, latest last
  std::atomic<bool> relay_up{true};

  void add_path(Connection& conn, std::uint8_t path_id) {
    auto [tx, rx] = make_channel<core::PacketBuffer>(ex, 16);
    conn.paths.insert_or_assign(path_id, std::move(tx));
    std::lock_guard lock(mutex);
    peer.learn(conn.session);
    path_frames.push_back(std::move(rx));
  }

  // The server learns the path's new parameters from its handshake.
  static asio::awaitable<PathSender> connect(std::shared_ptr<FarEnd> self, std::uint8_t path_id,
                                             std::string handshake) {
    if (!self->relay_up) throw Error("connection refused");
    auto opened = test_relay::open_handshake(
        self->peer.server, std::span(reinterpret_cast<const std::uint8_t*>(handshake.data()), handshake.size()));
    auto [tx, rx] = make_channel<core::PacketBuffer>(self->ex, 16);
    std::lock_guard lock(self->mutex);
    self->peer.paths.insert_or_assign(path_id, core::Obfuscator(opened.params));
    self->path_frames.push_back(std::move(rx));
    co_return std::move(tx);
  }
};

class IoLoopTest : public WgModeTest {
 protected:
  std::shared_ptr<FarEnd> far = std::make_shared<FarEnd>(runtime.workers());
  std::pair<Sender<core::PacketBuffer>, Receiver<core::PacketBuffer>> uplink = channel<core::PacketBuffer>(16);
  std::pair<Sender<core::PacketBuffer>, Receiver<core::PacketBuffer>> downlink = channel<core::PacketBuffer>(16);
  std::pair<Sender<WgCredentialsPayload>, Receiver<WgCredentialsPayload>> creds = channel<WgCredentialsPayload>(4);
  Sender<core::InboundFrame> inbound;
  Sender<std::uint8_t> path_down;
  SessionId session_id{};
  asio::any_io_executor loop_worker = runtime.workers();
  asio::cancellation_signal stop_loop;
  std::optional<std::promise<void>> loop_ended;

  // The loop has no end of its own: cancelled, it ends at its next wait. It
  // must be gone before the runtime, whose end would unwind it only after
  // the event loops of its channels have shut down.
  void TearDown() override {
    if (loop_ended) {
      auto ended = loop_ended->get_future();
      asio::post(loop_worker, [this] { stop_loop.emit(asio::cancellation_type::terminal); });
      ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    }
    WgModeTest::TearDown();
  }

  // The next frame on the latest connect of the path.
  core::Bytes next_frame() {
    for (int i = 0; i < 400; ++i) {
      auto frame = on_loop([this] {
        std::lock_guard lock(far->mutex);
        std::optional<core::PacketBuffer> frame;
        (void)far->path_frames.back().try_receive(frame);
        return test_support::bytes_of(frame);
      });
      if (frame) return *frame;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no frame";
    return {};
  }

  // The frame as the server reads it.
  core::StreamPacket open(const core::Bytes& frame) {
    std::lock_guard lock(far->mutex);
    return far->peer.receive(session_id, frame);
  }

  core::Bytes next_datagram() {
    return runtime.block_on(
        hand_off(runtime.workers(), [](Receiver<core::PacketBuffer>& rx) -> asio::awaitable<core::Bytes> {
          auto datagram = co_await rx.receive();
          co_return datagram ? test_support::bytes_of(*datagram) : bytes("closed");
        }(downlink.second)));
  }
  // What the test sends into the running loop.
  template <class T>
  bool send(const Sender<T>& tx, T value) {
    return on_loop([&] { return tx.try_send(std::move(value)); });
  }

  // `prepare` adds to the connection before the loop takes it over.
  void start(const std::function<void(Connection&)>& prepare = {}) {
    Connection conn(ConnectionConfig{"", "eu", far->peer.server.public_key, 1});
    conn.relay_info.emplace(0, RelayEntry{"r0", "", {}, {}, std::nullopt});
    (void)new_path_params(conn.session, 0);
    far->add_path(conn, 0);
    if (prepare) prepare(conn);
    session_id = conn.session.session_id;
    inbound = conn.inbound_frames.sender;
    path_down = conn.path_down_events.sender;
    auto in_rx = take_inbound_receiver(conn);
    auto down_rx = take_path_down_receiver(conn);
    ReconnectDriver driver;
    driver.connect = [far = far](const RelayEntry&, std::uint8_t path_id, std::string handshake,
                                 Sender<core::InboundFrame>, Sender<std::uint8_t>) {
      return FarEnd::connect(far, path_id, std::move(handshake));
    };
    loop_ended.emplace();
    asio::co_spawn(loop_worker,
                   wg_io_loop(std::move(conn), std::move(uplink.second), std::move(in_rx), std::move(down_rx),
                              downlink.first, creds.first, driver),
                   asio::bind_cancellation_slot(stop_loop.slot(),
                                                [this](std::exception_ptr) { loop_ended->set_value(); }));
  }
};

TEST_F(IoLoopTest, CarriesDatagramsBothWaysAndReconnectsADeadPath) {
  start();
  ASSERT_TRUE(send(uplink.first, test_support::packet_of(bytes("ping"))));
  core::Bytes frame = next_frame();
  ASSERT_GE(frame.size(), DATA_FRAME_HEADER_LEN);
  core::StreamPacket up = open(frame);
  EXPECT_EQ(up.stream_id, WG_DATA_STREAM);
  EXPECT_EQ(up.payload, bytes("ping"));

  core::Bytes body;
  {
    std::lock_guard lock(far->mutex);
    body = far->peer.body(0, testing_peer::FakePeer::stream(WG_DATA_STREAM, bytes("pong")));
  }
  ASSERT_TRUE(send(inbound, core::InboundFrame{test_support::packet_of(body), 0, 0}));
  EXPECT_EQ(next_datagram(), bytes("pong"));

  // The path dies; its retry comes on a tick about a second later.
  ASSERT_TRUE(send(path_down, std::uint8_t{0}));
  ASSERT_TRUE(wait_for_line("INFO kelvo_client::wg_mode: WG-mode: path reconnected path=0 attempt=1"));
  ASSERT_TRUE(send(uplink.first, test_support::packet_of(bytes("again"))));
  EXPECT_EQ(open(next_frame()).payload, bytes("again"));
}

TEST_F(IoLoopTest, WithEveryPathDownUplinkDatagramsAreDropped) {
  far->relay_up = false;
  start();
  ASSERT_TRUE(send(path_down, std::uint8_t{0}));
  ASSERT_TRUE(wait_for_line("WG-mode: path died, scheduling reconnect path=0"));
  ASSERT_TRUE(send(uplink.first, test_support::packet_of(bytes("lost"))));
  EXPECT_TRUE(wait_for_line("DEBUG kelvo_client::wg_mode: wg uplink send: Failed to distribute packet"));
  EXPECT_TRUE(wait_for_line("WARN kelvo_client::connection: Path 0 reconnect attempt failed: connection refused"));
}

TEST_F(IoLoopTest, AnInitialPathThatComesUpInTheBackgroundIsTakenOverWithNoTrafficAndCarriesTheNext) {
  // Path 1's initial connect is still under way when the loop starts; its
  // outcome arrives while nothing else happens.
  auto results = channel<PathConnectOutcome>(1);
  auto path1 = channel<core::PacketBuffer>(16);
  far->relay_up = false;
  start([&](Connection& conn) {
    conn.relay_info.emplace(1, RelayEntry{"r1", "", {}, {}, std::nullopt});
    (void)new_path_params(conn.session, 1);
    mark_path(conn.session, 1, PathEvent::Connecting);
    std::lock_guard lock(far->mutex);
    far->peer.learn(conn.session);
    conn.connect_results.emplace(std::move(results.second));
  });
  ASSERT_TRUE(send(results.first, PathConnectOutcome{RelayEntry{"r1", "", {}, {}, std::nullopt},
                                                     std::move(path1.first), 1}));
  ASSERT_TRUE(wait_for_line("INFO kelvo_client::connection: Path 1 connected (background), relay r1"));

  // With path 0 gone, the next datagram can only take path 1.
  ASSERT_TRUE(send(path_down, std::uint8_t{0}));
  ASSERT_TRUE(wait_for_line("Path 0 marked dead, scheduler updated (1 active paths)"));
  ASSERT_TRUE(send(uplink.first, test_support::packet_of(bytes("via 1"))));
  std::optional<core::Bytes> frame =
      test_support::bytes_of(runtime.block_on(hand_off(runtime.workers(), path1.second.receive())));
  ASSERT_TRUE(frame);
  EXPECT_EQ(open(*frame).payload, bytes("via 1"));
}

TEST_F(IoLoopTest, UplinkDatagramsDroppedWhileEveryPathIsDownThrowNothing) {
  // Each one is dropped with its line, as above; dropping is no failure, so
  // nothing is thrown for it, however many come.
  const std::string dropped = "DEBUG kelvo_client::wg_mode: wg uplink send: Failed to distribute packet";
  auto drops = [&] {
    auto lines = logs.lines();
    return std::count(lines.begin(), lines.end(), dropped);
  };
  far->relay_up = false;
  start();
  ASSERT_TRUE(send(path_down, std::uint8_t{0}));
  ASSERT_TRUE(wait_for_line("WG-mode: path died, scheduling reconnect path=0"));
  const std::size_t before = test_support::errors_thrown("Failed to distribute packet");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(uplink.first, test_support::packet_of(bytes("lost"))));
  for (int i = 0; i < 400 && drops() < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(drops(), 4);
  EXPECT_EQ(test_support::errors_thrown("Failed to distribute packet"), before);
}

}  // namespace
}  // namespace kelvo::client
