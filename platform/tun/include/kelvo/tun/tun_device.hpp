// The TUN device: a layer-3 virtual adapter on Linux's /dev/net/tun, without
// packet information headers. Reads and writes go through the runtime's
// reactor (non-blocking descriptors), so a device costs no thread of its own.
//
// The adapter lives as long as the device (or both of its halves): releasing
// or dropping the last of them closes the descriptor and the kernel removes
// the adapter. Every failure is a kelvo::Error with the system's text,
// thrown, or given back by a write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kelvo/common/error.hpp"
#include "kelvo/common/result.hpp"

namespace kelvo::tun {

namespace asio = boost::asio;

// What the adapter is created with; whatever is left unset keeps the
// system's default.
struct TunConfig {
  // Absent: the kernel picks the name (tun0, tun1, ...). An adapter of the
  // requested name that is already in use makes the creation fail.
  std::optional<std::string> name;
  std::optional<asio::ip::address_v4> address;
  // Applies to the address, so it needs one.
  std::optional<asio::ip::address_v4> netmask;
  std::optional<std::uint16_t> mtu;
  bool up = false;
};

// One side of a device, on a descriptor of its own. The adapter stays while
// either side is open.
class TunHalf {
 public:
  void release();

 protected:
  friend class TunDevice;
  explicit TunHalf(asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}
  asio::posix::stream_descriptor fd_;
};

// The reading side of a device. One read at a time.
class TunReadHalf : public TunHalf {
 public:
  // Reads one whole IP packet into `buf` (which is to hold the adapter's MTU)
  // and gives its length; 0 when the device has no more to give.
  asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf);
  // The same without waiting: none when the device has no packet now.
  std::optional<std::size_t> try_read(std::span<std::uint8_t> buf);

 private:
  friend class TunDevice;
  using TunHalf::TunHalf;
};

// The writing side of a device. One write at a time.
class TunWriteHalf : public TunHalf {
 public:
  // Writes one IP packet and gives the number of bytes the device took. A
  // failure comes back as the result, not thrown: a pump drops each packet
  // the device refuses and goes on, at no throw per packet.
  asio::awaitable<Result<std::size_t, Error>> write(std::span<const std::uint8_t> packet);

 private:
  friend class TunDevice;
  using TunHalf::TunHalf;
};

class TunDevice {
 public:
  // Creates the adapter, configures it and returns once it exists. The
  // adapter is created in the network namespace of the calling thread; its
  // reads and writes complete on `io`.
  static asio::awaitable<TunDevice> create(asio::any_io_executor io, TunConfig config);

  // The adapter's name as the system reports it now.
  std::string name();

  // The two halves, each on a descriptor of its own, so that a reading task
  // and a writing task can use the device at the same time.
  std::pair<TunReadHalf, TunWriteHalf> split() &&;

  // Closes the device, which removes the adapter.
  void release();

 private:
  TunDevice(TunReadHalf reader, TunWriteHalf writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  TunReadHalf reader_;
  TunWriteHalf writer_;
};

}  // namespace kelvo::tun
