// A plain HTTP/1.1 server on 127.0.0.1 for installer downloads. Each
// connection carries one request and runs on a thread of its own, where the
// route for the request's target (the whole target, so also the absolute
// form a proxied request carries) writes the answer at its own pace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::updater::testing {

class Exchange {
 public:
  explicit Exchange(int fd) : fd_(fd) {}
  // False once the client has gone.
  bool send(std::string_view bytes);

 private:
  int fd_;
};

using Route = std::function<void(Exchange&)>;

// The installer `body` with status 200, its length announced or not (the
// body then ends with the connection).
Route serve_file(std::string body, bool announce_length = true);
// A status line and an empty body.
Route serve_status(std::string status);
Route serve_redirect(std::string status, std::string location);
// Announces the whole body, sends its first `sent` bytes, and closes.
Route serve_cut_short(std::string body, std::size_t sent);
// A chunked body without end, as fast as the client takes it, until it goes.
Route serve_endless();
// A body without end: one byte every `interval` until the client goes.
Route serve_trickle(std::chrono::milliseconds interval);
// The head and the body but its last `tail` bytes; then, once `written`
// holds all that was sent, waits `pause` and sends the tail.
Route serve_paced(std::string body, bool announce_length, std::size_t tail, std::filesystem::path written,
                  std::chrono::milliseconds pause);

class InstallerServer {
 public:
  InstallerServer();
  ~InstallerServer();
  InstallerServer(const InstallerServer&) = delete;
  InstallerServer& operator=(const InstallerServer&) = delete;

  void route(const std::string& target, Route route);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The request targets, in the order they came.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> targets_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kelvo::updater::testing
