// Arbitrary datagrams into decapsulate. The first byte picks how the rest
// reaches the tunnel, so the fuzzer also gets past the outer checks:
//   0: as the datagram itself;
//   1: as a handshake message with a correct mac1 (the Noise parsing);
//   2: as the plaintext of a genuine transport message (the inner packet parsing).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo/wireguard/tunnel.hpp"
#include "kelvo/wireguard/wire.hpp"

using namespace kelvo::wireguard;

namespace {

struct Peers {
  X25519Pair a_keys = x25519_generate();
  X25519Pair b_keys = x25519_generate();
  WgTunnel a{{a_keys.private_key, b_keys.public_key, std::nullopt, std::chrono::seconds(25), 1, nullptr, nullptr}};
  WgTunnel b{{b_keys.private_key, a_keys.public_key, std::nullopt, std::nullopt, 2, nullptr, nullptr}};
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> wire = std::vector<std::uint8_t>(65536);

  Peers() {
    const std::uint8_t ping[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    WgResult r = a.encapsulate(Bytes(ping, sizeof ping), wire);
    r = b.decapsulate(std::nullopt, r.packet, buf);
    r = a.decapsulate(std::nullopt, r.packet, wire);
    b.decapsulate(std::nullopt, r.packet, buf);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peers peers;
  if (size == 0) return 0;
  std::vector<std::uint8_t> msg(data + 1, data + size);
  const std::optional<Endpoint> source = Endpoint(boost::asio::ip::address_v4::loopback(), 51820);
  switch (data[0] % 3) {
    case 1:
      if (msg.size() >= 2 * MAC_LEN) {
        const Mac m = mac(hash({as_bytes(LABEL_MAC1), peers.b_keys.public_key}),
                          Bytes(msg).first(wire::mac1_offset(msg.size())));
        std::copy(m.begin(), m.end(), msg.begin() + static_cast<std::ptrdiff_t>(wire::mac1_offset(msg.size())));
      }
      break;
    case 2: {
      const WgResult sealed = peers.a.encapsulate(msg, peers.wire);
      if (sealed.kind != WgResultKind::ToNetwork) return 0;
      msg.assign(sealed.packet.begin(), sealed.packet.end());
      break;
    }
    default:
      break;
  }
  peers.b.decapsulate(source, msg, peers.buf);
  peers.b.decapsulate(std::nullopt, {}, peers.buf);
  peers.b.update_timers(peers.buf);
  return 0;
}
