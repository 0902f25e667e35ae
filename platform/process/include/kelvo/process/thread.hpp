// A thread with a name and a stack size of the caller's choosing.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>

namespace kelvo::process {

// Runs `body` on a new thread and waits for it to end. The thread's name, as
// the operating system shows it, is `name` cut to the 15 bytes Linux keeps.
// Returns what `body` threw, or null when it returned; throws the operating
// system's error when the thread cannot be started.
std::exception_ptr run_on_named_thread(std::string_view name, std::size_t stack_size,
                                       const std::function<void()>& body);

}  // namespace kelvo::process
