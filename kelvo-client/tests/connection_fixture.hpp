// What the connection tests share: the runtime whose workers run the path
// tasks, a runner for the test's own steps, and the log lines, captured from
// standard output (and written to standard error when a test fails, since
// the failure texts are captured with them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/client/connection.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::client::testing_connection {

inline ConnectionConfig config(std::string token = "tok") {
  return {std::move(token), "eu", core::generate_keypair().public_key, 2};
}

class ConnectionFixture : public ::testing::Test {
 protected:
  Runtime runtime{2};
  test_support::AsyncRunner runner;
  test_support::LogCapture logs;

  void TearDown() override {
    // The path tasks stop with their loop, so what they shared with the
    // fixture is let go on this thread alone.
    runner.stop();
    if (HasFailure()) std::fputs(logs.text().c_str(), stderr);
  }

  template <class T>
  ChannelEnds<T> ends(std::size_t capacity) {
    auto [sender, receiver] = make_channel<T>(runtime.workers(), capacity);
    return {std::move(sender), std::move(receiver)};
  }

  // The message of the Error that `work` ends with. Caught inside the step,
  // so no exception crosses threads.
  template <class T>
  std::string error_of(asio::awaitable<T> work) {
    return runner.run([](asio::awaitable<T> work) -> asio::awaitable<std::string> {
      try {
        co_await std::move(work);
      } catch (const Error& e) {
        co_return e.message();
      }
      co_return "no error";
    }(std::move(work)));
  }

  // The lines of the connection's own target, without time stamps.
  std::vector<std::string> connection_lines() const {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(" kelvo_client::connection: ") != std::string::npos) out.push_back(line);
    return out;
  }

  // True once `line` has been logged `times` times.
  bool wait_for_line(const std::string& line, long times = 1) const {
    auto deadline = std::chrono::steady_clock::now() + test_support::WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = logs.lines();
      if (std::count(lines.begin(), lines.end(), line) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace kelvo::client::testing_connection
