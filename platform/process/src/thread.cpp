/*
 * Starts a pthread that names itself, runs the body and records what the body threw; the caller
 * joins the thread and receives that exception through an exception_ptr.
 */
#include "kelvo/process/thread.hpp"

#include <pthread.h>

#include <string>

#include "kelvo/common/error.hpp"

namespace kelvo::process {

namespace {

// Linux keeps 15 bytes of a thread's name and its terminating zero.
constexpr std::size_t OS_NAME_LENGTH = 15;

// Lives on the caller's stack and stays valid because run_on_named_thread joins the thread before
// returning.
struct Start {
  std::string name;
  const std::function<void()>* body;
  std::exception_ptr thrown;
};

void* trampoline(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    (*start->body)();
  } catch (...) {
    start->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::exception_ptr run_on_named_thread(std::string_view name, std::size_t stack_size,
                                       const std::function<void()>& body) {
  Start start{std::string(name.substr(0, OS_NAME_LENGTH)), &body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error::from_errno(rc);
  pthread_join(thread, nullptr);
  return start.thrown;
}

}  // namespace kelvo::process
