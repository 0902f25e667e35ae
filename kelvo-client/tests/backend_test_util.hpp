// Shared by the backend tests: running a coroutine to its end, and the
// management endpoint record of a loopback server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "kelvo/client/backend_client.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/test_support/http_server.hpp"

namespace kelvo::client::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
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

inline MgmtEndpoint mgmt_endpoint(std::uint16_t port, const test::TestCert& cert,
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

}  // namespace kelvo::client::testing
