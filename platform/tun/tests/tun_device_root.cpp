// The TUN device on the kernel's /dev/net/tun. Each test runs in a network
// namespace of its own and looks at the adapter through `ip`.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/process.hpp"
#include "kelvo/tun/tun_device.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::test_support::run_process;
using kelvo::tun::TunConfig;
using kelvo::tun::TunDevice;
using kelvo::tun::TunReadHalf;
using Address = asio::ip::address_v4;
using Packet = std::vector<std::uint8_t>;

// The pid keeps names from concurrent runs apart. Tags must stay short, because create rejects
// names of IFNAMSIZ bytes or more.
std::string unique_name(const char* tag) { return fmt::format("kvt{}{}", ::getpid(), tag); }

// What `ip` shows of an adapter.
struct AdapterState {
  bool exists = false;
  std::string inet;  // address/prefix
  int mtu = 0;
  bool up = false;
};

// ip -o prints each adapter on one line. A failing "link show" means there is no such adapter and
// gives the default state, with exists false.
AdapterState adapter_state(const std::string& name) {
  auto link = run_process({"ip", "-o", "link", "show", "dev", name});
  if (link.status != 0) return {};
  AdapterState state;
  state.exists = true;
  std::smatch m;
  // The flags are the comma-separated list inside <...>. UP must be a whole entry, so LOWER_UP on
  // its own does not count as up.
  if (std::regex_search(link.out, m, std::regex("<([^>]*)> mtu ([0-9]+) "))) {
    state.up = std::regex_search(m[1].str(), std::regex("(^|,)UP(,|$)"));
    state.mtu = std::stoi(m[2].str());
  }
  auto addr = run_process({"ip", "-o", "-4", "addr", "show", "dev", name});
  if (std::regex_search(addr.out, m, std::regex(" inet ([0-9./]+) "))) state.inet = m[1].str();
  return state;
}

std::string all_links() { return run_process({"ip", "-o", "link", "show"}).out; }

// Computes the Internet checksum. It sums 16-bit big-endian words, pads an odd last byte with a
// zero low byte, folds the carries back in and complements the result.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(Packet& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t ICMP_ECHO_REPLY = 0;
constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;

// An IPv4 ICMP echo packet with a 20-byte header.
Packet icmp_echo(Address src, Address dst, std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                 const std::string& payload) {
  // Allocates 28 bytes before the payload: 20 for the IPv4 header and 8 for the ICMP echo header.
  // The vector starts zeroed, so unset fields and both checksums begin at 0.
  Packet p(28 + payload.size());
  // Sets IP version 4 with a header length of 5 32-bit words, which is 20 bytes.
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  // Sets the time to live to 64 and the protocol to 1, which is ICMP.
  p[8] = 64;
  p[9] = 1;
  auto s = src.to_bytes(), d = dst.to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // The header checksum covers only the first 20 bytes and is computed while its own field is
  // still zero.
  put16(p, 10, checksum(p.data(), 20));
  p[20] = type;
  put16(p, 24, id);
  put16(p, 26, seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // The ICMP checksum covers everything from the type byte to the end of the payload, again while
  // its own field is zero.
  put16(p, 22, checksum(p.data() + 20, p.size() - 20));
  return p;
}

bool is_icmp(const Packet& p, Address src, Address dst, std::uint8_t type) {
  // Only an IPv4 ICMP packet with a 20-byte header and the given type and addresses counts;
  // anything else the kernel sends is skipped.
  if (p.size() < 28 || p[0] != 0x45 || p[9] != 1 || p[20] != type) return false;
  return Address({p[12], p[13], p[14], p[15]}) == src && Address({p[16], p[17], p[18], p[19]}) == dst;
}

// Reads packets until one matches (the kernel also sends packets of its own,
// such as IPv6 router solicitations); empty when none came in time.
asio::awaitable<Packet> read_until(TunReadHalf& reader, std::function<bool(const Packet&)> wanted) {
  using namespace asio::experimental::awaitable_operators;
  // Captures reader and wanted by reference, which is sound only because the search is awaited
  // within this coroutine.
  auto search = [&]() -> asio::awaitable<Packet> {
    Packet buf(65536);
    for (;;) {
      std::size_t n = co_await reader.read(buf);
      // A read of 0 means the device has no more to give, and it is reported the same way as a
      // timeout.
      if (n == 0) co_return Packet{};
      Packet packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (wanted(packet)) co_return packet;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
  // Whichever finishes first, the search or the 30-second timer, cancels the other. Index 1 of the
  // outcome means the timer won.
  auto outcome = co_await (search() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Packet{};
  co_return std::get<0>(std::move(outcome));
}

class TunDeviceTest : public ::testing::Test {
 protected:
  // The runtime's workers start inside the namespace; the device's I/O runs on them.
  kelvo::test_support::NetnsScope netns_;
  // Declared after netns_, so the runtime is built inside the namespace and destroyed before the
  // namespace scope ends.
  kelvo::Runtime runtime_{2};

  TunDevice create(TunConfig config) {
    // create_error relies on an Error thrown inside TunDevice::create coming out of this call
    // unchanged.
    auto created = [&]() -> asio::awaitable<std::optional<TunDevice>> {
      co_return co_await TunDevice::create(runtime_.workers(), std::move(config));
    };
    return *runtime_.block_on(created());
  }
  kelvo::Error create_error(TunConfig config) {
    try {
      create(std::move(config));
    } catch (const kelvo::Error& e) {
      return e;
    }
    // A creation that succeeds yields an error with this text, which no expected message matches,
    // so the case fails.
    return kelvo::Error("the creation succeeded");
  }
};

TEST_F(TunDeviceTest, AdapterAppearsAsConfiguredAndGoesOnRelease) {
  struct Case {
    const char* tag;
    Address address;
    Address netmask;
    std::uint16_t mtu;
    bool up;
    const char* inet;
  };
  const Case cases[] = {
      {"up", Address({10, 77, 1, 1}), Address({255, 255, 255, 0}), 1400, true, "10.77.1.1/24"},
      {"down", Address({10, 78, 2, 9}), Address({255, 255, 0, 0}), 1280, false, "10.78.2.9/16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string name = unique_name(c.tag);
    // Every field is set, so that address, netmask, MTU and up state can each be checked.
    TunDevice device = create({name, c.address, c.netmask, c.mtu, c.up});
    EXPECT_EQ(device.name(), name);
    AdapterState state = adapter_state(name);
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.inet, c.inet);
    EXPECT_EQ(state.mtu, c.mtu);
    EXPECT_EQ(state.up, c.up);
    // Releasing the only holder closes its descriptors, after which ip no longer finds the
    // adapter.
    device.release();
    EXPECT_FALSE(adapter_state(name).exists);
  }
}

TEST_F(TunDeviceTest, WithoutANameTheKernelPicksOneAndTheDeviceReportsIt) {
  TunDevice device = create({std::nullopt, Address({10, 77, 5, 1}), std::nullopt, 1500, true});
  std::string name = device.name();
  // Names the kernel picks have the form tun followed by a number.
  EXPECT_TRUE(std::regex_match(name, std::regex("tun[0-9]+"))) << name;
  AdapterState state = adapter_state(name);
  EXPECT_TRUE(state.exists);
  EXPECT_EQ(state.mtu, 1500);
  EXPECT_TRUE(state.up);
  device.release();
  EXPECT_FALSE(adapter_state(name).exists);
}

TEST_F(TunDeviceTest, FailedCreationGivesTheSystemsErrorAndLeavesNoAdapter) {
  std::string held = unique_name("held");
  // holder keeps the held name in use for the busy case. It must still report its name after every
  // failed attempt.
  TunDevice holder = create({held, std::nullopt, std::nullopt, std::nullopt, false});
  const std::string links_before = all_links();
  struct Case {
    TunConfig config;
    const char* message;
  };
  // Each case fails in a different way. The 17-byte name is rejected before any system call. The
  // held name is busy. lo is not a TUN adapter. A netmask without an address cannot be set. An MTU
  // of 20 is refused.
  const Case cases[] = {
      {{"kvt-name-too-long", std::nullopt, std::nullopt, std::nullopt, false},
       "adapter name `kvt-name-too-long` is longer than 15 bytes"},
      {{held, std::nullopt, std::nullopt, std::nullopt, false}, "Device or resource busy (os error 16)"},
      {{"lo", std::nullopt, std::nullopt, std::nullopt, false}, "Invalid argument (os error 22)"},
      {{unique_name("mask"), std::nullopt, Address({255, 255, 255, 0}), std::nullopt, true},
       "Cannot assign requested address (os error 99)"},
      {{unique_name("mtu"), Address({10, 77, 6, 1}), std::nullopt, 20, true}, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    kelvo::Error err = create_error(c.config);
    EXPECT_EQ(err.chain(), std::vector<std::string>{c.message});
    // No failed creation may leave an adapter behind, so the list of links must stay as it was.
    EXPECT_EQ(all_links(), links_before);
  }
  EXPECT_EQ(holder.name(), held);
}

TEST_F(TunDeviceTest, PingIntoTheSubnetArrivesAsAnIpv4Packet) {
  const Address own({10, 77, 3, 1}), peer({10, 77, 3, 2});
  // split consumes the temporary device; only the reader is used here.
  auto [reader, writer] = create({unique_name("ping"), own, Address({255, 255, 255, 0}), 1400, true}).split();
  // The read is started before ping runs, so no echo request is missed.
  auto arrived = asio::co_spawn(
      runtime_.workers(),
      read_until(reader, [&](const Packet& p) { return is_icmp(p, own, peer, ICMP_ECHO_REQUEST); }),
      asio::use_future);
  // Nobody answers, so ping itself fails; what matters is what the device got.
  run_process({"ping", "-n", "-c", "2", "-i", "0.5", "-W", "2", peer.to_string()});
  // Blocks until read_until finishes, which takes at most 30 seconds.
  Packet packet = arrived.get();
  ASSERT_FALSE(packet.empty()) << "no echo request came out of the device";
  // The high nibble of 4 means IPv4. The total length in bytes 2-3 equals what the read returned,
  // so the packet arrived whole and with no packet-information header in front.
  EXPECT_EQ(packet[0] >> 4, 4);
  EXPECT_EQ((packet[2] << 8) | packet[3], static_cast<int>(packet.size()));
}

TEST_F(TunDeviceTest, PacketWrittenToTheDeviceReachesTheKernel) {
  const Address own({10, 77, 4, 1}), peer({10, 77, 4, 2});
  auto [reader, writer] = create({unique_name("echo"), own, Address({255, 255, 255, 0}), 1400, true}).split();
  const std::string payload = "kelvo tun echo";
  auto answered = asio::co_spawn(
      runtime_.workers(), read_until(reader, [&](const Packet& p) {
        // Bytes 24-25 hold the echo id. Matching them against the id written below accepts only
        // the reply to this test's request.
        return is_icmp(p, own, peer, ICMP_ECHO_REPLY) && p[24] == 0x4b && p[25] == 0x56;
      }),
      asio::use_future);
  // The write runs as a task of its own while the read above is pending.
  Packet request = icmp_echo(peer, own, ICMP_ECHO_REQUEST, 0x4b56, 1, payload);
  auto write = [&]() -> asio::awaitable<std::size_t> {
    auto written = co_await writer.write(request);
    // A failed write comes back as a Result, so it is thrown here to fail the future.
    if (!written) throw written.error();
    co_return written.value();
  };
  std::size_t written = asio::co_spawn(runtime_.workers(), write, asio::use_future).get();
  // The device takes a packet whole, so all of its bytes count as written.
  EXPECT_EQ(written, request.size());
  Packet reply = answered.get();
  ASSERT_FALSE(reply.empty()) << "the kernel did not answer the echo request";
  // The kernel's reply echoes back both the payload and sequence number 1.
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), payload);
  EXPECT_EQ((reply[26] << 8) | reply[27], 1);
}

TEST_F(TunDeviceTest, TryReadTakesWhatIsThereWholeAndSaysWhenNothingIs) {
  using namespace asio::experimental::awaitable_operators;
  const Address own({10, 77, 5, 1}), peer({10, 77, 5, 2});
  auto [reader, writer] = create({unique_name("batch"), own, Address({255, 255, 255, 0}), 1400, true}).split();
  constexpr int COUNT = 5;
  // The kernel answers each request with a reply the device gives back;
  // what is there already is taken without waiting, the rest waited for.
  auto replies = [&]() -> asio::awaitable<std::vector<Packet>> {
    // All five requests are written before any reply is read. The replies can therefore pile up in
    // the device, and try_read finds some of them already waiting.
    for (std::uint16_t seq = 1; seq <= COUNT; ++seq) {
      auto written = co_await writer.write(icmp_echo(peer, own, ICMP_ECHO_REQUEST, 0x4b57, seq, "batch"));
      EXPECT_TRUE(written.ok()) << written.error().message();
    }
    std::vector<Packet> got;
    Packet buf(65536);
    while (got.size() < COUNT) {
      // Reads without waiting first, and awaits read only when nothing is there.
      std::optional<std::size_t> n = reader.try_read(buf);
      if (!n) n = co_await reader.read(buf);
      Packet packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      // Only echo replies that carry this batch's id are counted.
      if (is_icmp(packet, own, peer, ICMP_ECHO_REPLY) && packet[24] == 0x4b && packet[25] == 0x57) got.push_back(packet);
    }
    // Then the device runs dry, and says so.
    while (reader.try_read(buf)) {
    }
    co_return got;
  };
  auto timed = [&]() -> asio::awaitable<std::vector<Packet>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // A 30-second timer bounds the whole exchange, and a timeout gives an empty list.
    auto outcome = co_await (replies() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::vector<Packet>{};
    co_return std::get<0>(std::move(outcome));
  };
  std::vector<Packet> got = asio::co_spawn(runtime_.workers(), timed(), asio::use_future).get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(COUNT)) << "not every reply came out of the device";
  for (int i = 0; i < COUNT; ++i) {
    const Packet& reply = got[static_cast<std::size_t>(i)];
    // The total-length field equals the bytes read, so each read gave exactly one packet and never
    // several joined together.
    EXPECT_EQ((reply[2] << 8) | reply[3], static_cast<int>(reply.size())) << "a packet is given whole";
    // Replies come back in the order of their requests, with sequence numbers 1 to 5.
    EXPECT_EQ((reply[26] << 8) | reply[27], i + 1);
  }
}

}  // namespace
