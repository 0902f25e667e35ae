/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a free port and starts an
 * accept thread. That thread gives each connection its own thread, which reads the request head,
 * records the target and hands an Exchange on that socket to the matching Route, or to a 404
 * answer. The Route factories build closures that answer in different shapes: complete, cut short,
 * endless, trickled, or paced against a file the client writes. routes_, targets_ and open_ are
 * shared between threads under mutex_, and the destructor stops accepting before it shuts down
 * open connections and joins their threads.
 */
#include "installer_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kelvo::updater::testing {

namespace {

// Caps how long serve_paced waits for the written file to grow, so the route still sends its tail
// and ends.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

// With no length, no Content-Length goes out, and the client can only find the body's end when the
// connection closes.
std::string head(std::string_view status, std::optional<std::size_t> length) {
  std::string text = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/octet-stream\r\n", status);
  if (length) text += fmt::format("Content-Length: {}\r\n", *length);
  return text + "Connection: close\r\n\r\n";
}

}  // namespace

bool Exchange::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a departed peer into an error instead of SIGPIPE, which would
    // end the test process. The loop is needed because send may write fewer bytes than asked.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Zero or an error counts as the client being gone, and routes stop on false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Route serve_file(std::string body, bool announce_length) {
  return [body = std::move(body), announce_length](Exchange& x) {
    x.send(head("200 OK", announce_length ? std::optional(body.size()) : std::nullopt) + body);
  };
}

Route serve_status(std::string status) {
  // Content-Length 0, so "404 Not Found" yields only the status line and headers.
  return [status = std::move(status)](Exchange& x) { x.send(head(status, 0)); };
}

Route serve_redirect(std::string status, std::string location) {
  return [status = std::move(status), location = std::move(location)](Exchange& x) {
    x.send(fmt::format("HTTP/1.1 {}\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       location));
  };
}

Route serve_cut_short(std::string body, std::size_t sent) {
  // The head announces the whole size, but the body stops early. For example, a 1000-byte body
  // with sent 600 leaves the client 400 bytes short when serve closes. substr clamps, so a sent
  // past the size gives the whole body.
  return [body = std::move(body), sent](Exchange& x) { x.send(head("200 OK", body.size()) + body.substr(0, sent)); };
}

Route serve_endless() {
  return [](Exchange& x) {
    if (!x.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n")) {
      return;
    }
    const std::string chunk = fmt::format("10000\r\n{}\r\n", std::string(0x10000, 'x'));
    while (x.send(chunk)) {
    }
  };
}

Route serve_trickle(std::chrono::milliseconds interval) {
  return [interval](Exchange& x) {
    if (!x.send(head("200 OK", std::nullopt))) return;
    while (x.send("x")) std::this_thread::sleep_for(interval);
  };
}

Route serve_paced(std::string body, bool announce_length, std::size_t tail, std::filesystem::path written,
                  std::chrono::milliseconds pause) {
  return [=](Exchange& x) {
    // For example, a 100-byte body with tail 10 sends 90 bytes first.
    const std::size_t first = body.size() - tail;
    if (!x.send(head("200 OK", announce_length ? std::optional(body.size()) : std::nullopt) +
                body.substr(0, first))) {
      return;
    }
    const auto limit = std::chrono::steady_clock::now() + WAIT_LIMIT;
    std::error_code ec;
    // Polls every 10 ms until the client has written at least first bytes to the file, or until
    // WAIT_LIMIT passes.
    while (std::filesystem::file_size(written, ec) < first && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This leaves the client idle, with part of the body on disk, before the tail arrives.
    std::this_thread::sleep_for(pause);
    x.send(body.substr(first));
  };
}

InstallerServer::InstallerServer() {
  // SOCK_CLOEXEC keeps the listener from being inherited by programs the tests exec.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, so bind picks a free port, which getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ is set, since the thread uses this.
  acceptor_ = std::thread([this] { accept_loop(); });
}

InstallerServer::~InstallerServer() {
  // Set before the shutdown, so that the failing accept4 makes accept_loop return rather than
  // retry.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before close, so the descriptor is not closed while accept4 may still use it.
  acceptor_.join();
  ::close(listener_);
  {
    // Connections still open end now: their sends fail.
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // No lock is held here, because each serve thread takes mutex_ before it ends. The acceptor has
  // stopped, so connections_ no longer grows.
  for (auto& t : connections_) t.join();
}

void InstallerServer::route(const std::string& target, Route route) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier route for the target. A connection already being served keeps the copy it
  // took.
  routes_[target] = std::move(route);
}

std::string InstallerServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> InstallerServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void InstallerServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // Other accept errors are retried.
      continue;
    }
    std::lock_guard lock(mutex_);
    // Recorded under the lock before the thread starts, so serve's later erase always finds fd.
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void InstallerServer::serve(int fd) {
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the head, and ignores any body. On close or error, it
  // goes on with whatever has arrived.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = request.substr(0, request.find("\r\n"));
  // For "GET /a.exe HTTP/1.1", start points past the first space, and target becomes "/a.exe".
  std::size_t start = line.find(' ') + 1;
  std::string target = line.substr(start, line.find(' ', start) - start);
  Route route;
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded, including those that get 404.
    targets_.push_back(target);
    // The route is copied so that it runs outside the lock, and other connections are not held up.
    if (auto it = routes_.find(target); it != routes_.end()) route = it->second;
  }
  Exchange exchange(fd);
  if (route) {
    route(exchange);
  } else {
    serve_status("404 Not Found")(exchange);
  }
  std::lock_guard lock(mutex_);
  // fd leaves open_ under the lock before close, so the destructor cannot shut down a reused
  // descriptor number. SHUT_WR sends the end of stream first.
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace kelvo::updater::testing
