// Shared by the backend tests: running a coroutine on a worker pool to its
// end, and the management endpoint records of loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/http_server.hpp"

namespace kelvo::backend::backend_testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
  return test_support::AsyncRunner().run(std::move(task));
}

// The error chain `task` fails with; fails the test when it succeeds.
template <class T>
std::vector<std::string> error_of(asio::awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (const Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "succeeded";
  return {};
}

inline MgmtEndpoint mgmt_endpoint(std::uint16_t port, const test_support::TestCert& cert,
                                  std::string ip = "127.0.0.1") {
  return MgmtEndpoint{asio::ip::make_address(ip), port, std::nullopt, cert.sha256_hex};
}

inline RelayEntry relay_with(std::string id, std::vector<MgmtEndpoint> endpoints) {
  RelayEntry relay;
  relay.id = std::move(id);
  relay.mgmt_endpoints = std::move(endpoints);
  return relay;
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace kelvo::backend::backend_testing
