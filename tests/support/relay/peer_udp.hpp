// UDP towards the WireGuard peer in batches: many datagrams per system call
// each way, through socket buffers sized for the bursts of a fast tunnel.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::test_relay {

inline constexpr int PEER_SOCKET_BUFFER = 8 * 1024 * 1024;
inline constexpr std::size_t DATAGRAM_BATCH = 64;

// Sets both buffers of `fd` to `bytes`, past the system's limit where the
// process may (it runs as root in the tests).
void size_socket_buffers(int fd, int bytes);

// Sends each of `datagrams` on the connected socket `fd`, in order, waiting
// while its buffer is full. A datagram the system refuses (an error of an
// earlier one reported back, the peer not up yet) is dropped.
void send_datagrams(int fd, std::span<const std::span<const std::uint8_t>> datagrams);

// Receives what is waiting on `fd`, up to DATAGRAM_BATCH datagrams per call.
class DatagramBatch {
 public:
  DatagramBatch();
  // The datagrams waiting now (none when there are none); they stay valid
  // until the next call.
  std::span<const std::span<const std::uint8_t>> receive(int fd);

 private:
  static constexpr std::size_t SLOT = 64 * 1024;  // the longest datagram
  std::vector<std::uint8_t> buf_;
  std::array<iovec, DATAGRAM_BATCH> iov_{};
  std::array<mmsghdr, DATAGRAM_BATCH> msgs_{};
  std::array<std::span<const std::uint8_t>, DATAGRAM_BATCH> got_{};
};

}  // namespace kelvo::test_relay
