// Starting other programs: by name through the program search (PATH), by
// path, or from a file held open since it was checked; each argument reaching
// the program as one argument; standard streams inherited, discarded or
// (output) captured; an optional current directory; waited for or left to run
// on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::process {

// A program file held open from its check until the program has been
// started from it: what starts is this file, whatever happens meanwhile to
// its name or its folder.
//
// Linux: a descriptor of its own, for reading alone (a file open for writing
// cannot be started); the program is started from the descriptor, not from a
// name, and the descriptor stays open in the program, so that the interpreter
// of a script opens the same file through /proc/self/fd. A descriptor keeps
// no one from writing the file: it must be one this process made new, owner
// only.
//
// Windows: a handle opened with a share mode of reading alone (no
// FILE_SHARE_WRITE, no FILE_SHARE_DELETE), and for a file this process made,
// an access list for Administrators and SYSTEM only from its creation; the
// handle is held until CreateProcessW has returned. While it is open no one
// can write, rename or delete the file, so the path CreateProcessW is given
// names the checked bytes. A file of someone else's needs no copy there:
// such a handle cannot be had while another holds the file open for writing,
// and once had, it keeps its owner out as well.
class HeldProgram {
 public:
  // Holds the file `fd` has open; `fd` stays the caller's.
  explicit HeldProgram(int fd);
  ~HeldProgram();
  HeldProgram(HeldProgram&& other) noexcept;
  HeldProgram& operator=(HeldProgram&&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Lookup {
  ProgramSearch,  // `program` is a name found on PATH
  Path,           // `program` is a path, taken as it is
  Held,           // the file `held` holds; `program` is the name it is given for itself
};

enum class Stream { Inherit, Discard };
enum class Output { Inherit, Discard, Capture };

struct Command {
  Command(std::string program, Lookup lookup, std::vector<std::string> args = {})
      : program(std::move(program)), lookup(lookup), args(std::move(args)) {}
  Command(std::string name, const HeldProgram& held, std::vector<std::string> args = {})
      : program(std::move(name)), lookup(Lookup::Held), args(std::move(args)), held(&held) {}

  std::string program;
  Lookup lookup = Lookup::ProgramSearch;
  std::vector<std::string> args;
  Stream input = Stream::Inherit;
  Output output = Output::Inherit;
  Stream error = Stream::Inherit;
  std::optional<std::filesystem::path> current_dir;
  const HeldProgram* held = nullptr;
};

struct Finished {
  // The exit code; 128 + the signal's number when a signal ended the program.
  std::uint32_t code = 0;
  std::string output;  // what it wrote on standard output, when captured
};

// Starts the program and waits for its end. A program that cannot be started
// throws the operating system's error.
Finished run(const Command& command);

// Starts the program in a session of its own and does not wait for it.
void spawn_detached(const Command& command);

// The path of the running executable; throws the operating system's error.
std::filesystem::path current_exe();

// The system's temporary directory for this user: TMPDIR, else "/tmp".
std::filesystem::path temp_dir();

}  // namespace kelvo::process
