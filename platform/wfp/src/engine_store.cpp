/*
 * Persists the engine state of each network namespace in a root-owned directory, under file names
 * built from the namespace inode and cookie. open checks CAP_NET_ADMIN, identifies the namespace,
 * checks the directory, removes files left by earlier namespaces with the same inode, and opens
 * the lock file. commit writes the next state to .json.new, applies its rules, then renames it
 * over .json. load reads both files and the rule table's mark, uses resolve to finish or discard
 * an interrupted commit, and enforces the rules of the state it settles on.
 */
#include "kelvo/wfp/engine_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "kelvo/common/text.hpp"
#include "kelvo/wfp/errors.hpp"

namespace kelvo::wfp {

namespace {

// Looks at the effective set only; if cap_get_proc fails, value stays CAP_CLEAR and the answer is
// false.
bool has_net_admin() {
  cap_t caps = cap_get_proc();
  cap_flag_value_t value = CAP_CLEAR;
  if (caps) {
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &value);
    cap_free(caps);
  }
  return value == CAP_SET;
}

// The calling thread's network namespace: its inode and what tells it apart
// from every other namespace of this boot.
Result current_namespace(ino_t& inode, Identity& identity) {
  // An inode can be reused once its namespace is gone, so the boot id and the namespace cookie are
  // recorded as well; any piece that cannot be read gives ERROR_NOT_SUPPORTED.
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return ERROR_NOT_SUPPORTED;
  inode = ns.st_ino;
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  if (!std::getline(boot, identity.boot_id) || identity.boot_id.empty()) return ERROR_NOT_SUPPORTED;
  // The cookie is read through a throwaway socket, which belongs to the calling thread's
  // namespace, and the socket is closed either way.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof identity.netns_cookie;
  const bool cookie = fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &identity.netns_cookie, &len) == 0;
  if (fd >= 0) ::close(fd);
  return cookie ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

Result access_code(int err, Result otherwise) {
  return (err == EACCES || err == EPERM) ? ERROR_ACCESS_DENIED : otherwise;
}

// Retries short writes and EINTR; a write of zero bytes counts as failure so the loop cannot spin.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// With no saved state, an empty state stands in for it.
Resolution resolve(const EngineState* saved, const EngineState* pending, const TableMark& table) {
  const EngineState empty;
  const EngineState& base = saved ? *saved : empty;
  // Between the table and the rename, the table already names the new state;
  // when both states leave no table, the rename alone decides.
  if (pending && table == expected_mark(*pending) && expected_mark(*pending) != expected_mark(base)) {
    return Resolution::Pending;
  }
  if (table == expected_mark(base)) return Resolution::Saved;
  if (!base.filters.empty() && !table.present) return Resolution::SavedNoFilters;
  return Resolution::Mismatch;
}

// Builds everything in a local store and moves it into store only on success, so a failure leaves
// store unchanged.
Result EngineStore::open(EngineStore& store) {
  if (!has_net_admin()) return ERROR_ACCESS_DENIED;
  EngineStore s;
  if (Result r = current_namespace(s.inode_, s.identity_)) return r;
  const std::string dir(STATE_DIR);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return access_code(errno, ERROR_WRITE_FAULT);
  // O_NOFOLLOW refuses a symlink put in place of the directory.
  s.dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (s.dir_ < 0) return access_code(errno, ERROR_READ_FAULT);
  // Whoever may write here may change what the firewall enforces.
  struct stat st {};
  // The owner must be root, and no group or other write bit may be set.
  if (::fstat(s.dir_, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return ERROR_ACCESS_DENIED;
  s.remove_dead_files();
  s.lock_ = ::openat(s.dir_, s.file(".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s.lock_ < 0) return access_code(errno, ERROR_WRITE_FAULT);
  store = std::move(s);
  return ERROR_SUCCESS;
}

EngineStore::~EngineStore() { close_files(); }

EngineStore::EngineStore(EngineStore&& other) noexcept { *this = std::move(other); }

// other is left holding -1 for both descriptors, so its destructor closes nothing.
EngineStore& EngineStore::operator=(EngineStore&& other) noexcept {
  if (this != &other) {
    close_files();
    dir_ = std::exchange(other.dir_, -1);
    lock_ = std::exchange(other.lock_, -1);
    inode_ = other.inode_;
    identity_ = std::move(other.identity_);
  }
  return *this;
}

void EngineStore::close_files() {
  if (lock_ >= 0) ::close(lock_);
  if (dir_ >= 0) ::close(dir_);
  lock_ = dir_ = -1;
}

// With inode 7, cookie 12 and suffix ".json" this gives "netns-7-12.json".
std::string EngineStore::file(std::string_view suffix) const {
  return fmt::format("netns-{}-{}{}", inode_, identity_.netns_cookie, suffix);
}

// Removes entries with this inode but another cookie, so with cookie 12 it removes
// "netns-7-1.json" but keeps "netns-7-12.lock". A directory is removed when unlinking it as a file
// fails. The descriptor is duplicated because closedir closes the one it was given, and dir_ must
// stay open.
void EngineStore::remove_dead_files() const {
  const int fd = ::dup(dir_);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::string inode = fmt::format("netns-{}-", inode_);
  const std::string ours = file("");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(inode) || name.starts_with(ours + ".")) continue;
    if (::unlinkat(dir_, entry->d_name, 0) != 0) ::unlinkat(dir_, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}

std::string EngineStore::state_file() const { return fmt::format("{}/{}", STATE_DIR, file(".json")); }

// Blocks until the exclusive lock is held, retrying when a signal interrupts.
Result EngineStore::lock() {
  while (::flock(lock_, LOCK_EX) != 0) {
    if (errno != EINTR) return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

void EngineStore::unlock() { ::flock(lock_, LOCK_UN); }

// A missing file is success with no state, and a symlink is a bad file type. O_NONBLOCK keeps the
// open of a FIFO from blocking before S_ISREG rejects it.
Result EngineStore::read(const std::string& name, std::optional<EngineState>& state) const {
  state.reset();
  const int fd = ::openat(dir_, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : errno == ELOOP ? ERROR_BAD_FILE_TYPE : ERROR_READ_FAULT;
  Result r = ERROR_SUCCESS;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r = ERROR_READ_FAULT;
  } else if (!S_ISREG(st.st_mode)) {
    r = ERROR_BAD_FILE_TYPE;
  } else if (static_cast<std::uint64_t>(st.st_size) > MAX_STATE_SIZE) {
    r = ERROR_FILE_TOO_LARGE;
  }
  // Up to one byte past the bound, for a file that grew since it was looked at.
  std::string text;
  char buf[65536];
  while (r == ERROR_SUCCESS) {
    // Never asks for more than MAX_STATE_SIZE + 1 bytes in all, enough to tell a file that grew
    // past the bound.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, MAX_STATE_SIZE + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = ERROR_READ_FAULT;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_STATE_SIZE) r = ERROR_FILE_TOO_LARGE;
  }
  ::close(fd);
  if (r != ERROR_SUCCESS) return r;
  state = load_state(text);
  if (!state) return ERROR_FILE_CORRUPT;
  // A state of a namespace that had this inode before is no state of ours.
  if (state->identity != identity_) state.reset();
  return ERROR_SUCCESS;
}

// Reads the table mark, the saved state and any pending state, then acts on what resolve decides.
Result EngineStore::load(EngineState& state) {
  TableMark table;
  if (Result r = read_table_mark(table)) return r;
  std::optional<EngineState> saved, pending;
  if (Result r = read(file(".json"), saved)) return r;
  // A torn new state, or anything else in its place, never reached the table:
  // that commit did not happen.
  if (Result r = read(file(".json.new"), pending); r == ERROR_READ_FAULT) return r;

  switch (resolve(saved ? &*saved : nullptr, pending ? &*pending : nullptr, table)) {
    case Resolution::Pending:
      // Finishes the rename that the interrupted commit did not, and syncs the directory so the
      // rename is kept.
      if (::renameat(dir_, file(".json.new").c_str(), dir_, file(".json").c_str()) != 0) return ERROR_WRITE_FAULT;
      ::fsync(dir_);
      state = std::move(*pending);
      return enforce_rules(state);
    case Resolution::Saved:
      // With no saved file this is a fresh state for this namespace, with generation 0 and next id
      // 1.
      state = saved ? std::move(*saved) : EngineState{identity_, 0, 1, {}, {}, {}};
      break;
    case Resolution::SavedNoFilters:
      // A base with filters exists only when a saved state was read, so saved holds a value here;
      // its providers and sublayers are kept.
      state = std::move(*saved);
      state.filters.clear();
      break;
    case Resolution::Mismatch:
      return ERROR_INVALID_DATA;
  }
  ::unlinkat(dir_, file(".json.new").c_str(), 0);
  // The mark names this state; the rules under it must be its own too, or
  // the filters it holds would be reported while nothing enforces them.
  return enforce_rules(state);
}

// Writes and syncs .json.new, applies the rules, then renames it to .json. A failure before the
// rules leaves the old state in force and removes the new file.
Result EngineStore::commit(const EngineState& current, const EngineState& next) {
  const std::string text = save_state(next);
  // The same bound read enforces, so any committed state can be read back.
  if (text.size() > MAX_STATE_SIZE) return ERROR_NOT_ENOUGH_QUOTA;
  const std::string pending = file(".json.new");
  const int fd =
      ::openat(dir_, pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  // A file that is not regular is refused, and fchmod resets the mode of a file that already
  // existed.
  bool written = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) == 0 &&
                 write_all(fd, text) && ::fsync(fd) == 0;
  // A failed close also counts as a failed write.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    ::unlinkat(dir_, pending.c_str(), 0);
    return ERROR_WRITE_FAULT;
  }
  if (Result r = apply_rules(next)) {
    ::unlinkat(dir_, pending.c_str(), 0);
    return r;
  }
  if (::renameat(dir_, pending.c_str(), dir_, file(".json").c_str()) != 0) {
    // Once the table names the new state, the next reader finishes the rename.
    if (expected_mark(next) != expected_mark(current)) return ERROR_SUCCESS;
    ::unlinkat(dir_, pending.c_str(), 0);
    return ERROR_WRITE_FAULT;
  }
  ::fsync(dir_);
  return ERROR_SUCCESS;
}

}  // namespace kelvo::wfp
