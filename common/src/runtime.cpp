#include "kelvo/common/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <cassert>
#include <csignal>

#include <pthread.h>

namespace kelvo {

namespace {

Runtime* g_current = nullptr;

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The worker this thread is, or the one it is pinned to, and whose.
thread_local const void* t_runtime = nullptr;
thread_local std::size_t t_worker = 0;
thread_local bool t_is_worker = false;

}  // namespace

// An event loop of its own; its services are shut down apart from its
// destruction, so that handlers dropped at the end may still release objects
// of the other workers.
struct Runtime::Worker : asio::io_context {
  Worker() : asio::io_context(1) {}
  using asio::io_context::shutdown;

  std::thread thread;
};

Runtime::Runtime(unsigned workers) {
  unsigned n = worker_count(workers);
  for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  // Workers take no signals (they inherit this mask): Ctrl-C and the like
  // reach the program's own threads.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    Worker& w = *workers_[i];
    w.thread = std::thread([this, &w, i] {
      t_runtime = this;
      t_worker = i;
      t_is_worker = true;
      auto work = asio::make_work_guard(w);
      w.run();
    });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  g_current = this;
}

Runtime::~Runtime() {
  shutdown();
  // Every loop's queued work goes before any loop is destroyed.
  for (auto& w : workers_) w->shutdown();
  if (g_current == this) g_current = nullptr;
}

std::size_t Runtime::next_worker() { return turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size(); }

asio::any_io_executor Runtime::workers() {
  std::size_t i = t_runtime == this ? t_worker : next_worker();
  return workers_[i]->get_executor();
}

Runtime::Pin::Pin(Runtime& runtime) : previous_runtime_(t_runtime), previous_worker_(t_worker) {
  assert(!t_is_worker);
  t_worker = runtime.next_worker();
  t_runtime = &runtime;
}

Runtime::Pin::~Pin() {
  t_runtime = previous_runtime_;
  t_worker = previous_worker_;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w->stop();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

Runtime& Runtime::current() {
  assert(g_current != nullptr);
  return *g_current;
}

}  // namespace kelvo
