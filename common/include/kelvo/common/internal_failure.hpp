// The program's own failures: what cannot happen unless the program or the
// platform under it is broken (a primitive that fails, a counter at its
// end). An Error is a failing step, told to the user with its causes; one
// of these ends a command as an internal failure instead.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvo {

[[noreturn]] inline void internal_failure(const std::string& what) { throw std::logic_error(what); }

}  // namespace kelvo
