// One buffer per packet. A packet lands at a fixed offset with room in front
// for every header the way out puts before it and room behind for every
// trailer, so each stage (seal, obfuscate, frame, mask) grows or shrinks the
// data window in place and nothing is allocated per packet. Three copies
// stay, each cheaper than doing without it: a received WebSocket payload is
// copied once out of the TLS read into its buffer (one read takes every
// frame that has come); the frames of one outgoing batch are gathered into
// one run of bytes, so the batch costs one TLS write and one socket write
// rather than one of each per frame; and an obfuscation chain of odd
// length starts from a copy of the packet, since each transform reads one
// buffer while it writes another and the chain has to end in the packet's.
//
//   | headroom | data | tailroom |
//   0        begin    end        capacity
//
// Buffers come from a PacketPool and go back to it when released. The pool
// belongs to one event loop: nothing here locks or counts atomically, and a
// buffer goes back on the loop of its pool. A buffer handed to another loop
// is sent abroad: released there, it goes to the `Abroad` that took it in,
// which carries it home in a batch (kelvo-wg's packet links). A pool that is
// destroyed while some of its buffers are still out lives on until the last
// of them is back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kelvo/core/data_plane_sizes.hpp"

namespace kelvo::core {

class PacketPool;

namespace detail {
// The free storage of one pool and the count of its buffers still out.
struct PoolState {
  std::size_t capacity = 0;
  std::size_t max_free = 0;
  std::size_t out = 0;
  bool orphaned = false;
  std::vector<std::uint8_t*> free;

  ~PoolState() {
    for (std::uint8_t* p : free) delete[] p;
  }
  void give_back(std::uint8_t* storage) {
    --out;
    if (orphaned || free.size() >= max_free) {
      delete[] storage;
    } else {
      free.push_back(storage);
    }
    if (orphaned && out == 0) delete this;
  }
};

// What takes in the buffers of another loop's pools: each one released here
// is held, to be given back to `home` on that pool's own loop.
class Abroad {
 public:
  virtual void hold(std::uint8_t* storage, PoolState* home) = 0;

 protected:
  ~Abroad() = default;
};
}  // namespace detail

class PacketBuffer {
 public:
  // No storage: every operation that needs room refuses.
  PacketBuffer() = default;
  // A buffer of its own outside any pool, for the few packets off the hot path.
  static PacketBuffer standalone(std::size_t data_room = PACKET_DATA_ROOM) {
    const std::size_t capacity = PACKET_HEADROOM + data_room + PACKET_TAILROOM;
    return PacketBuffer(new std::uint8_t[capacity], capacity, nullptr);
  }
  // A buffer of its own holding a copy of `bytes` at the standard offset.
  static PacketBuffer standalone_copy(std::span<const std::uint8_t> bytes) {
    PacketBuffer own = standalone(bytes.size());
    own.assign(bytes);
    return own;
  }

  PacketBuffer(PacketBuffer&& other) noexcept { *this = std::move(other); }
  PacketBuffer& operator=(PacketBuffer&& other) noexcept {
    if (this != &other) {
      release();
      storage_ = std::exchange(other.storage_, nullptr);
      pool_ = std::exchange(other.pool_, nullptr);
      abroad_ = std::exchange(other.abroad_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      begin_ = std::exchange(other.begin_, 0);
      end_ = std::exchange(other.end_, 0);
    }
    return *this;
  }
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer() { release(); }

  bool has_storage() const { return storage_ != nullptr; }
  std::span<std::uint8_t> data() { return {storage_ + begin_, end_ - begin_}; }
  std::span<const std::uint8_t> data() const { return {storage_ + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::size_t headroom() const { return begin_; }
  std::size_t tailroom() const { return capacity_ - end_; }
  // The whole storage, for a stage that borrows the bytes around the data
  // and puts them back.
  std::span<std::uint8_t> storage() { return {storage_, capacity_}; }
  std::size_t offset() const { return begin_; }

  // On the loop the buffer has just been handed to: from now on it is
  // released into `abroad`, not into its pool. False for a buffer of no pool,
  // which any thread may free.
  bool send_abroad(detail::Abroad* abroad) {
    if (pool_ == nullptr) return false;
    abroad_ = abroad;
    return true;
  }

  // Empty again, at the standard offset.
  void reset() { begin_ = end_ = std::min(PACKET_HEADROOM, capacity_); }
  // Where a read lands: from the end of the data to the reserved tailroom.
  std::span<std::uint8_t> read_space() {
    const std::size_t limit = capacity_ >= PACKET_TAILROOM ? capacity_ - PACKET_TAILROOM : 0;
    return {storage_ + end_, limit > end_ ? limit - end_ : 0};
  }
  // Takes `n` bytes of a read into read_space() as data; false when they do not fit.
  bool commit(std::size_t n) {
    if (n > read_space().size()) return false;
    end_ += n;
    return true;
  }
  // The data replaced by a copy of `bytes` at the standard offset; false,
  // with the buffer left empty, when they do not fit.
  bool assign(std::span<const std::uint8_t> bytes) {
    reset();
    if (bytes.size() > read_space().size()) return false;
    if (!bytes.empty()) std::memcpy(storage_ + begin_, bytes.data(), bytes.size());
    end_ = begin_ + bytes.size();
    return true;
  }

  // Grows the data by `n` bytes in front (behind) and gives the new bytes;
  // null, with nothing changed, when the room is not there.
  std::uint8_t* prepend(std::size_t n) {
    if (n > begin_) return nullptr;
    begin_ -= n;
    return storage_ + begin_;
  }
  std::uint8_t* append(std::size_t n) {
    if (n > capacity_ - end_) return nullptr;
    end_ += n;
    return storage_ + end_ - n;
  }
  // Shrinks the data by `n` bytes in front (behind); false when it has fewer.
  bool consume(std::size_t n) {
    if (n > size()) return false;
    begin_ += n;
    return true;
  }
  bool truncate(std::size_t n) {
    if (n > size()) return false;
    end_ -= n;
    return true;
  }
  // The data becomes [from, from + n) of the storage; false when outside it.
  bool set_window(std::size_t from, std::size_t n) {
    if (from > capacity_ || n > capacity_ - from) return false;
    begin_ = from;
    end_ = from + n;
    return true;
  }

 private:
  friend class PacketPool;
  PacketBuffer(std::uint8_t* storage, std::size_t capacity, detail::PoolState* pool)
      : storage_(storage), pool_(pool), capacity_(capacity) {
    reset();
  }
  void release() {
    if (storage_ == nullptr) return;
    if (abroad_ != nullptr) {
      abroad_->hold(storage_, pool_);
    } else if (pool_ != nullptr) {
      pool_->give_back(storage_);
    } else {
      delete[] storage_;
    }
    storage_ = nullptr;
    pool_ = nullptr;
    abroad_ = nullptr;
    capacity_ = begin_ = end_ = 0;
  }

  std::uint8_t* storage_ = nullptr;
  detail::PoolState* pool_ = nullptr;
  detail::Abroad* abroad_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class PacketPool {
 public:
  // Buffers with `data_room` bytes between the standard headroom and tailroom;
  // up to `max_free` released buffers are kept for reuse, the rest freed.
  explicit PacketPool(std::size_t data_room = PACKET_DATA_ROOM, std::size_t max_free = PACKET_POOL_FREE)
      : state_(new detail::PoolState) {
    state_->capacity = PACKET_HEADROOM + data_room + PACKET_TAILROOM;
    state_->max_free = max_free;
    state_->free.reserve(std::min<std::size_t>(max_free, 256));
  }
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;
  ~PacketPool() {
    if (state_->out == 0) {
      delete state_;
    } else {
      state_->orphaned = true;
    }
  }

  // An empty buffer at the standard offset: a released one when there is
  // one, otherwise new storage.
  PacketBuffer acquire() {
    std::uint8_t* storage = nullptr;
    if (state_->free.empty()) {
      storage = new std::uint8_t[state_->capacity];
    } else {
      storage = state_->free.back();
      state_->free.pop_back();
    }
    ++state_->out;
    return PacketBuffer(storage, state_->capacity, state_);
  }
  // A buffer holding a copy of `bytes`; one without storage when they do not fit.
  PacketBuffer copy_of(std::span<const std::uint8_t> bytes) {
    PacketBuffer buffer = acquire();
    if (!buffer.assign(bytes)) return {};
    return buffer;
  }
  // The same for bytes of any size: those larger than the pool's buffers
  // get a buffer of their own.
  PacketBuffer copy_any_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= data_room()) return copy_of(bytes);
    return PacketBuffer::standalone_copy(bytes);
  }

  std::size_t data_room() const { return state_->capacity - PACKET_HEADROOM - PACKET_TAILROOM; }
  std::size_t buffers_out() const { return state_->out; }
  std::size_t buffers_free() const { return state_->free.size(); }

 private:
  detail::PoolState* state_;
};

}  // namespace kelvo::core
