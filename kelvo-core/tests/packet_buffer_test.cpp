#include "kelvo/core/packet_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace kelvo::core {
namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

TEST(PacketPool, ReleasedBuffersAreReusedAndNewOnesMadeOnlyWhenNoneIsFree) {
  PacketPool pool(256);
  const std::uint8_t* first = nullptr;
  {
    PacketBuffer a = pool.acquire();
    first = a.storage().data();
    EXPECT_EQ(pool.buffers_out(), 1u);
    EXPECT_EQ(pool.buffers_free(), 0u);
  }
  EXPECT_EQ(pool.buffers_out(), 0u);
  EXPECT_EQ(pool.buffers_free(), 1u);

  PacketBuffer again = pool.acquire();
  EXPECT_EQ(again.storage().data(), first);
  EXPECT_TRUE(again.empty()) << "a reused buffer starts empty";
  EXPECT_EQ(again.offset(), PACKET_HEADROOM);
  PacketBuffer other = pool.acquire();
  EXPECT_NE(other.storage().data(), first);
  EXPECT_EQ(pool.buffers_out(), 2u);

  // Moving hands the storage over; only the last holder gives it back.
  PacketBuffer moved = std::move(again);
  EXPECT_FALSE(again.has_storage());
  EXPECT_EQ(moved.storage().data(), first);
  EXPECT_EQ(pool.buffers_out(), 2u);
}

TEST(PacketPool, KeepsAtMostMaxFreeAndOutlivesItsPoolUntilTheLastBufferIsBack) {
  std::vector<PacketBuffer> held;
  {
    PacketPool pool(64, 2);
    for (int i = 0; i < 4; ++i) held.push_back(pool.acquire());
    held.resize(1);
    EXPECT_EQ(pool.buffers_free(), 2u);
    EXPECT_EQ(pool.buffers_out(), 1u);
  }
  // The pool is gone; its last buffer still works and frees itself.
  ASSERT_TRUE(held[0].assign(counting(64)));
  EXPECT_EQ(held[0].size(), 64u);
  held.clear();
}

TEST(PacketBuffer, HeadroomAndTailroomBoundEveryGrowth) {
  PacketPool pool(100);
  PacketBuffer b = pool.acquire();
  ASSERT_EQ(b.read_space().size(), 100u);
  ASSERT_TRUE(b.commit(100));
  EXPECT_EQ(b.headroom(), PACKET_HEADROOM);
  EXPECT_EQ(b.tailroom(), PACKET_TAILROOM);

  // In front: exactly the headroom, then nothing more.
  EXPECT_NE(b.prepend(PACKET_HEADROOM - 1), nullptr);
  EXPECT_EQ(b.prepend(2), nullptr);
  EXPECT_EQ(b.headroom(), 1u) << "a refused prepend changes nothing";
  EXPECT_EQ(b.prepend(1), b.storage().data());
  // Behind: exactly the tailroom.
  EXPECT_EQ(b.append(PACKET_TAILROOM + 1), nullptr);
  EXPECT_NE(b.append(PACKET_TAILROOM), nullptr);
  EXPECT_EQ(b.tailroom(), 0u);
  EXPECT_EQ(b.size(), b.storage().size());

  EXPECT_FALSE(b.consume(b.size() + 1));
  EXPECT_FALSE(b.truncate(b.size() + 1));
  EXPECT_TRUE(b.consume(10));
  EXPECT_TRUE(b.truncate(10));
  EXPECT_EQ(b.offset(), 10u);
  EXPECT_EQ(b.size(), b.storage().size() - 20);
  EXPECT_FALSE(b.set_window(b.storage().size() - 4, 5));
  EXPECT_TRUE(b.set_window(b.storage().size() - 4, 4));
}

TEST(PacketBuffer, APacketLargerThanTheDataRoomIsRefusedAndLeavesItEmpty) {
  PacketPool pool(100);
  struct Case {
    std::size_t len;
    bool fits;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{100, true}, Case{101, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.len);
    const auto bytes = counting(c.len);
    PacketBuffer b = pool.acquire();
    EXPECT_EQ(b.assign(bytes), c.fits);
    if (c.fits) {
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.data().begin(), b.data().end()));
      EXPECT_EQ(b.offset(), PACKET_HEADROOM);
    } else {
      EXPECT_TRUE(b.empty());
      EXPECT_FALSE(pool.copy_of(bytes).has_storage());
    }
    b.reset();
    EXPECT_EQ(b.commit(c.len), c.fits) << "a read that claims more than its space is refused";
    // Bytes of any size get a copy with the standard room around it, the
    // larger ones outside the pool.
    const std::size_t out_before = pool.buffers_out();
    PacketBuffer any = pool.copy_any_size(bytes);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), any.data().begin(), any.data().end()));
    EXPECT_EQ(any.headroom(), PACKET_HEADROOM);
    EXPECT_GE(any.tailroom(), PACKET_TAILROOM);
    EXPECT_EQ(pool.buffers_out(), out_before + (c.fits ? 1 : 0));
  }
}

TEST(PacketBuffer, WithoutStorageEveryGrowthIsRefused) {
  PacketBuffer none;
  EXPECT_FALSE(none.has_storage());
  EXPECT_TRUE(none.read_space().empty());
  EXPECT_FALSE(none.assign(counting(1)));
  EXPECT_EQ(none.prepend(1), nullptr);
  EXPECT_EQ(none.append(1), nullptr);
  EXPECT_TRUE(none.assign({}));
  PacketBuffer own = PacketBuffer::standalone(8);
  EXPECT_TRUE(own.assign(counting(8)));
  EXPECT_FALSE(own.assign(counting(9)));
}

}  // namespace
}  // namespace kelvo::core
