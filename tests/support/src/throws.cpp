#include "kelvo/test_support/throws.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <typeinfo>

#include "kelvo/common/error.hpp"

namespace kelvo::test_support {

namespace {

std::mutex& counts_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::size_t, std::less<>>& counts() {
  static std::map<std::string, std::size_t, std::less<>> by_message;
  return by_message;
}

}  // namespace

std::size_t errors_thrown(std::string_view message) {
  std::lock_guard lock(counts_mutex());
  auto found = counts().find(message);
  return found == counts().end() ? 0 : found->second;
}

}  // namespace kelvo::test_support

// Counts the throw, then hands it to the next definition in line: the C++
// runtime's, or a sanitizer's in front of it.
extern "C" [[noreturn]] void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (*type == typeid(kelvo::Error)) {
    const std::string& message = static_cast<const kelvo::Error*>(thrown)->message();
    std::lock_guard lock(kelvo::test_support::counts_mutex());
    ++kelvo::test_support::counts()[message];
  }
  next(thrown, type, destroy);
  __builtin_unreachable();
}
