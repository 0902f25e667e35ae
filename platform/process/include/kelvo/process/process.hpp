// Starting other programs: by name through the program search (PATH) or by
// path, each argument reaching the program as one argument; standard streams
// inherited, discarded or (output) captured; an optional current directory;
// waited for or left to run on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::process {

enum class Lookup {
  ProgramSearch,  // `program` is a name found on PATH
  Path,           // `program` is a path, taken as it is
};

enum class Stream { Inherit, Discard };
enum class Output { Inherit, Discard, Capture };

struct Command {
  Command(std::string program, Lookup lookup, std::vector<std::string> args = {})
      : program(std::move(program)), lookup(lookup), args(std::move(args)) {}

  std::string program;
  Lookup lookup = Lookup::ProgramSearch;
  std::vector<std::string> args;
  Stream input = Stream::Inherit;
  Output output = Output::Inherit;
  Stream error = Stream::Inherit;
  std::optional<std::filesystem::path> current_dir;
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
