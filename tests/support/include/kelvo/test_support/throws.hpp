// The errors a process has thrown, for tests of paths that must drop what
// they cannot use without throwing. Linking this in puts a counter in front
// of the C++ runtime's throw; every throw still goes on as before.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::test_support {

// How many kelvo::Error exceptions whose message is `message` this process
// has thrown so far, on any thread.
std::size_t errors_thrown(std::string_view message);

}  // namespace kelvo::test_support
