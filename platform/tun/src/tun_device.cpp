#include "kelvo/tun/tun_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"

namespace kelvo::tun {

namespace {

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

Error last_system_error() { return Error::from_errno(errno); }

// A plain descriptor that closes itself.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int release() { return std::exchange(fd, -1); }
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Names are checked against IFNAMSIZ before they get here.
ifreq request_for(std::string_view ifname) {
  ifreq ifr{};
  ifname.copy(ifr.ifr_name, IFNAMSIZ - 1);
  return ifr;
}

void set_ipv4(int sock, const char* ifname, unsigned long request, const asio::ip::address_v4& value) {
  ifreq ifr = request_for(ifname);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(value.to_uint());
  std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
  if (::ioctl(sock, request, &ifr) < 0) throw last_system_error();
}

void set_mtu(int sock, const char* ifname, std::uint16_t mtu) {
  ifreq ifr = request_for(ifname);
  ifr.ifr_mtu = mtu;
  if (::ioctl(sock, SIOCSIFMTU, &ifr) < 0) throw last_system_error();
}

void bring_up(int sock, const char* ifname) {
  ifreq ifr = request_for(ifname);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) throw last_system_error();
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) throw last_system_error();
}

// Address, netmask (which needs the address), MTU, then up, so that the
// subnet's route appears with the adapter already configured.
void configure(const char* ifname, const TunConfig& config) {
  if (!config.address && !config.netmask && !config.mtu && !config.up) return;
  OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) throw last_system_error();
  if (config.address) set_ipv4(sock.fd, ifname, SIOCSIFADDR, *config.address);
  if (config.netmask) set_ipv4(sock.fd, ifname, SIOCSIFNETMASK, *config.netmask);
  if (config.mtu) set_mtu(sock.fd, ifname, *config.mtu);
  if (config.up) bring_up(sock.fd, ifname);
}

// Both halves make the system call at once and wait for the reactor only
// when the device has nothing for them yet: a packet that is already there
// costs no round through the event loop. A failure is given in `ec`.
template <class Call>
asio::awaitable<std::size_t> when_ready(asio::posix::stream_descriptor& fd,
                                        asio::posix::descriptor_base::wait_type ready, Call call,
                                        boost::system::error_code& ec) {
  for (;;) {
    ec.clear();
    std::size_t n = call(ec);
    if (ec != asio::error::would_block) co_return ec ? 0 : n;
    auto [waited] = co_await fd.async_wait(ready, asio::as_tuple(asio::use_awaitable));
    if (waited) {
      ec = waited;
      co_return 0;
    }
  }
}

// The same with the failure thrown.
template <class Call>
asio::awaitable<std::size_t> when_ready(asio::posix::stream_descriptor& fd,
                                        asio::posix::descriptor_base::wait_type ready, Call call) {
  boost::system::error_code ec;
  std::size_t n = co_await when_ready(fd, ready, std::move(call), ec);
  if (ec) throw io_error(ec);
  co_return n;
}

}  // namespace

namespace {

std::size_t read_now(asio::posix::stream_descriptor& fd, std::span<std::uint8_t> buf, boost::system::error_code& ec) {
  std::size_t n = fd.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::eof) ec.clear();  // no more: 0
  return n;
}

}  // namespace

asio::awaitable<std::size_t> TunReadHalf::read(std::span<std::uint8_t> buf) {
  co_return co_await when_ready(fd_, asio::posix::descriptor_base::wait_read,
                                [&](boost::system::error_code& ec) { return read_now(fd_, buf, ec); });
}

std::optional<std::size_t> TunReadHalf::try_read(std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  std::size_t n = read_now(fd_, buf, ec);
  if (ec == asio::error::would_block) return std::nullopt;
  if (ec) throw io_error(ec);
  return n;
}

asio::awaitable<Result<std::size_t, Error>> TunWriteHalf::write(std::span<const std::uint8_t> packet) {
  // One write call per packet: the device takes a packet whole or not at all.
  boost::system::error_code ec;
  std::size_t n = co_await when_ready(
      fd_, asio::posix::descriptor_base::wait_write,
      [&](boost::system::error_code& e) { return fd_.write_some(asio::buffer(packet.data(), packet.size()), e); }, ec);
  if (ec) co_return io_error(ec);
  co_return n;
}

void TunHalf::release() {
  boost::system::error_code ignored;
  fd_.close(ignored);
}

asio::awaitable<TunDevice> TunDevice::create(asio::any_io_executor io, TunConfig config) {
  if (config.name && config.name->size() >= IFNAMSIZ) {
    throw Error(fmt::format("adapter name `{}` is longer than {} bytes", *config.name, IFNAMSIZ - 1));
  }
  OwnedFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.fd < 0) throw last_system_error();
  ifreq ifr = request_for(config.name ? std::string_view(*config.name) : std::string_view());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(tun.fd, TUNSETIFF, &ifr) < 0) throw last_system_error();
  // The kernel has written back the name it gave the adapter. Any failure
  // from here on closes the descriptor, and with it goes the adapter.
  configure(ifr.ifr_name, config);

  OwnedFd second(::fcntl(tun.fd, F_DUPFD_CLOEXEC, 0));
  if (second.fd < 0) throw last_system_error();
  // Only now into the reactor: a descriptor that is not attached to an
  // adapter yet never signals readiness.
  asio::posix::stream_descriptor reader(io), writer(io);
  reader.assign(tun.fd);
  tun.release();
  writer.assign(second.fd);
  second.release();
  reader.non_blocking(true);  // a read or write with nothing to do says so instead of waiting
  writer.non_blocking(true);
  co_return TunDevice(TunReadHalf(std::move(reader)), TunWriteHalf(std::move(writer)));
}

std::string TunDevice::name() {
  ifreq ifr{};
  if (::ioctl(reader_.fd_.native_handle(), TUNGETIFF, &ifr) < 0) {
    throw last_system_error();
  }
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

std::pair<TunReadHalf, TunWriteHalf> TunDevice::split() && {
  return {std::move(reader_), std::move(writer_)};
}

void TunDevice::release() {
  reader_.release();
  writer_.release();
}

}  // namespace kelvo::tun
