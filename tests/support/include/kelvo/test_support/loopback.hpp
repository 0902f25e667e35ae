// What every loopback test server shares: its own I/O thread, a record of
// what clients did guarded by a lock, and waiting for that record to change.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/test_support/cert.hpp"

namespace kelvo::test_support {

namespace asio = boost::asio;

// Generous: the tests run on loaded two-core machines.
inline constexpr std::chrono::seconds WAIT_LIMIT{20};

// What a client offered in its ClientHello.
struct ClientHelloInfo {
  std::vector<std::uint16_t> cipher_suites;  // signalling values left out
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> signature_schemes;
  std::vector<std::string> alpn;
  std::string server_name;  // empty when none was sent
};

template <class Record>
class Recorder {
 public:
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex_);
      f(record_);
    }
    changed_.notify_all();
  }
  Record snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  // True once `pred(record)` holds; false after WAIT_LIMIT.
  template <class P>
  bool wait_until(P pred) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT_LIMIT, [&] { return pred(record_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Record record_;
};

// Runs an io_context on its own thread from construction to destruction.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context& io() { return io_; }
  // Call first in a derived destructor, before the members the handlers use go.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A TLS server context with `cert`, recording each ClientHello through `on_hello`.
asio::ssl::context server_context(const TestCert& cert, void (*on_hello)(void* arg, ClientHelloInfo), void* arg);

// The same, adding each ClientHello to the `hellos` of a server's record.
template <class Record>
asio::ssl::context recording_context(const TestCert& cert, Recorder<Record>& record) {
  return server_context(
      cert,
      [](void* r, ClientHelloInfo hello) {
        static_cast<Recorder<Record>*>(r)->update([&](Record& rec) { rec.hellos.push_back(std::move(hello)); });
      },
      &record);
}

// A listening socket on the loopback address, port chosen by the system.
asio::ip::tcp::acceptor listen_loopback(asio::io_context& io, bool v6);

}  // namespace kelvo::test_support
