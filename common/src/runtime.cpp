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

// The worker this thread is, and whose.
thread_local const void* t_runtime = nullptr;
thread_local std::size_t t_worker = 0;

// While it lives, threads started by this one take no signals (they inherit
// the mask): Ctrl-C and the like reach the program's own threads.
struct NoSignals {
  sigset_t before;
  NoSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
  }
  ~NoSignals() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

}  // namespace

// An event loop of its own; its services are shut down apart from its
// destruction, so that handlers dropped at the end may still release objects
// of the other workers.
struct Runtime::Worker : asio::io_context {
  Worker() : asio::io_context(1) {}
  using asio::io_context::shutdown;

  std::thread thread;
};

// The threads of the blocking calls, sharing one loop. Each stops once the
// loop is stopped and the call it is in has returned.
struct Runtime::Blocking : asio::io_context {
  static constexpr int THREADS = 2;
  std::vector<std::thread> threads;

  void stop_and_join() {
    stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

Runtime::Runtime(unsigned workers) {
  unsigned n = worker_count(workers);
  for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  NoSignals no_signals;
  try {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = *workers_[i];
      w.thread = std::thread([this, &w, i] {
        t_runtime = this;
        t_worker = i;
        auto work = asio::make_work_guard(w);
        w.run();
      });
    }
  } catch (...) {
    // A thread that could not start leaves the ones already running to be
    // stopped and joined before the failure is told.
    shutdown();
    throw;
  }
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

asio::any_io_executor Runtime::worker_apart() {
  std::size_t i = next_worker();
  if (t_runtime == this && i == t_worker && workers_.size() > 1) i = (i + 1) % workers_.size();
  return workers_[i]->get_executor();
}

asio::any_io_executor Runtime::blocking() {
  std::lock_guard lock(blocking_made_);
  if (!blocking_) {
    auto pool = std::make_unique<Blocking>();
    NoSignals no_signals;
    try {
      for (int i = 0; i < Blocking::THREADS; ++i) {
        pool->threads.emplace_back([&loop = *pool] {
          auto work = asio::make_work_guard(loop);
          loop.run();
        });
      }
    } catch (...) {
      // The threads already started are joined before the failure is told.
      pool->stop_and_join();
      throw;
    }
    blocking_ = std::move(pool);
  }
  return blocking_->get_executor();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w->stop();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  // What a blocking call reports to (a worker, or a block_on caller waiting
  // for it) outlives the call this way.
  std::lock_guard lock(blocking_made_);
  if (blocking_) blocking_->stop_and_join();
}

Runtime& Runtime::current() {
  assert(g_current != nullptr);
  return *g_current;
}

}  // namespace kelvo
