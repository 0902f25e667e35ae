/*
 * Batches UDP traffic with the Linux sendmmsg and recvmmsg calls. send_datagrams sends up to
 * DATAGRAM_BATCH datagrams per call, moves past what the system accepted, and blocks in poll while
 * the buffer is full. DatagramBatch owns one SLOT-sized region per datagram and reuses all of them
 * on each receive, so the spans it returns point into its own buffer.
 */
#include "peer_udp.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace kelvo::test_relay {

void size_socket_buffers(int fd, int bytes) {
  // The FORCE option needs administrator rights. Without them it fails, and the plain option is
  // tried instead, where the system caps the size at its own limit.
  for (auto [forced, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

void send_datagrams(int fd, std::span<const std::span<const std::uint8_t>> datagrams) {
  std::array<iovec, DATAGRAM_BATCH> iov{};
  std::array<mmsghdr, DATAGRAM_BATCH> msgs{};
  while (!datagrams.empty()) {
    // For example, 150 datagrams that are all accepted go out in three calls of 64, 64 and 22.
    const std::size_t n = std::min(datagrams.size(), DATAGRAM_BATCH);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may accept fewer than n. The rest stay in `datagrams` for the next round.
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) {
      datagrams = datagrams.subspan(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      // On any other error, the first unsent datagram is dropped so the loop cannot spin on it.
      // EINTR retries the same batch.
      datagrams = datagrams.subspan(1);
    }
  }
}

DatagramBatch::DatagramBatch() : buf_(SLOT * DATAGRAM_BATCH) {}

std::span<const std::span<const std::uint8_t>> DatagramBatch::receive(int fd) {
  for (std::size_t i = 0; i < DATAGRAM_BATCH; ++i) {
    iov_[i] = {buf_.data() + i * SLOT, SLOT};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // The call does not block, so nothing waiting and an error both give no datagrams.
  const int n = ::recvmmsg(fd, msgs_.data(), DATAGRAM_BATCH, MSG_DONTWAIT, nullptr);
  if (n <= 0) return {};
  for (int i = 0; i < n; ++i) got_[i] = std::span(buf_.data() + i * SLOT, msgs_[i].msg_len);
  return std::span(got_).first(static_cast<std::size_t>(n));
}

}  // namespace kelvo::test_relay
