// Where the filtering engine of a network namespace keeps its state, and how
// a commit makes a new state the one in force.
//
// Files, in the root-only directory /run/kelvo-wfp, named after the
// namespace's inode and cookie: netns-INODE-COOKIE.json (the state),
// .json.new (a commit on its way), .lock (held exclusively by a transaction).
// The kernel gives a new namespace the inode of one just gone, never its
// cookie: files of this inode with another cookie are a dead namespace's and
// are removed, and a state counts only when its identity (boot and cookie)
// is this namespace's, so a new namespace starts empty.
//
// A commit writes the new state beside the old one (with fsync), replaces the
// nftables table in one transaction, then renames the new state over the old
// one. A crash between the table and the rename is resolved by the next
// reader: the table's generation tells which state is in force, and the
// reader then makes the table's rules those of that state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "kelvo/wfp/engine_state.hpp"
#include "kelvo/wfp/nft_rules.hpp"

namespace kelvo::wfp {

inline constexpr std::string_view STATE_DIR = "/run/kelvo-wfp";

// The largest state file read or written. The engine holds at most MAX_RULES
// rules, so at most that many filters; the largest state the firewall
// commands make (a kill switch with a relay permit for every rule left) saves
// in under 2 MiB. A commit whose state would be larger fails.
inline constexpr std::size_t MAX_STATE_SIZE = 16 * 1024 * 1024;

// Which state is the engine's, given the saved state, a new state a commit
// left on its way (each null when absent or not this namespace's), and the mark
// of the table in force.
enum class Resolution {
  Saved,           // the saved state (or an empty engine when none) is in force
  Pending,         // the commit reached the table: the new state is in force
  SavedNoFilters,  // the table was removed outside the engine: its filters are not in force
  Mismatch,        // the table belongs to no state the engine knows
};
Resolution resolve(const EngineState* saved, const EngineState* pending, const TableMark& table);

// The engine's files for the calling thread's network namespace.
class EngineStore {
 public:
  // ERROR_ACCESS_DENIED without CAP_NET_ADMIN or without access to STATE_DIR.
  static Result open(EngineStore& store);
  EngineStore() = default;
  ~EngineStore();
  EngineStore(EngineStore&& other) noexcept;
  EngineStore& operator=(EngineStore&& other) noexcept;

  const Identity& identity() const { return identity_; }
  // The path of the saved state.
  std::string state_file() const;

  // The exclusive lock of a transaction; waits while another holds it.
  Result lock();
  void unlock();

  // Under the lock: the state in force, finishing a commit that a crash
  // interrupted, with its rules restored where they were changed from
  // outside. ERROR_READ_FAULT, ERROR_BAD_FILE_TYPE (a link, FIFO, directory
  // or device in the saved state's place), ERROR_FILE_TOO_LARGE (above
  // MAX_STATE_SIZE), ERROR_FILE_CORRUPT, ERROR_INVALID_DATA or
  // ERROR_GEN_FAILURE when it cannot be known.
  Result load(EngineState& state);
  // Under the lock: makes `next` the state in force in place of `current`,
  // or leaves everything as it was. ERROR_NOT_ENOUGH_QUOTA when `next` would
  // be saved in more than MAX_STATE_SIZE bytes.
  Result commit(const EngineState& current, const EngineState& next);

 private:
  // The state in the file `name`: none when it is absent or another
  // namespace's. The file is opened without following a link or waiting on a
  // FIFO, and read only when it is a regular file within MAX_STATE_SIZE.
  Result read(const std::string& name, std::optional<EngineState>& state) const;
  std::string file(std::string_view suffix) const;
  void remove_dead_files() const;
  void close_files();

  int dir_ = -1;
  int lock_ = -1;
  ino_t inode_ = 0;
  Identity identity_;
};

}  // namespace kelvo::wfp
