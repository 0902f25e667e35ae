/*
 * Runs scripted HTTPS test servers and a CONNECT proxy on loopback, plus helpers for test
 * certificates, a port with no listener and trusting a test CA. For each accepted connection,
 * serve completes the TLS handshake, reads one request head and its Content-Length body, records
 * the request, asks the HttpScript for an HttpAction, and then writes, stalls, closes or holds the
 * connection open as that action says. The proxy reads a single request line, records its target,
 * connects to a fixed upstream loopback port and copies bytes both ways. Both servers run detached
 * coroutines on their own IoThread and report what they saw through a Recorder that the test
 * reads.
 */
#include "kelvo/test_support/http_server.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdlib.h>
#include <openssl/ssl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <tuple>

namespace kelvo::test_support {

namespace {

using tcp = asio::ip::tcp;
// Completion token that makes each co_await yield an (error_code, results...) tuple instead of
// throwing, so every coroutine here checks errors inline.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// ASCII-lowercases a copy; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// This server speaks HTTP/1.1 only, whatever else the client offers.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  // The client's list is length-prefixed names, e.g. \x02h2\x08http/1.1: i=0 reads "h2", then i
  // steps by 1+2 to 3 and reads "http/1.1", which matches; *out points into `in` rather than a
  // copy.
  for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == "http/1.1") {
      *out = in + i + 1;
      *outlen = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK lets the handshake continue with no protocol selected instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

// Reads up to the end of the head; what came after it stays in `buf`.
template <class Stream>
asio::awaitable<std::optional<std::string>> read_head(Stream& stream, std::string& buf) {
  char chunk[4096];
  // Checked before any read, so a full head already sitting in `buf` is returned without reading.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
    // Any read error, including EOF before the blank line, yields nullopt.
    if (ec) co_return std::nullopt;
    buf.append(chunk, n);
  }
  std::size_t end = buf.find("\r\n\r\n");
  std::string head = buf.substr(0, end);
  // Drops the head and its four-byte terminator, leaving in `buf` only what followed, such as the
  // start of a body.
  buf.erase(0, end + 4);
  co_return head;
}

// Reads and discards everything until the peer closes or the stream fails; used to keep a
// connection open without replying.
template <class Stream>
asio::awaitable<void> wait_until_gone(Stream& stream) {
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
    if (ec) co_return;
  }
}

// Reads one request per connection; every path ends at the close below, so each connection, even
// one with a failed handshake, is counted once in `gone`.
asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& ctx, const HttpScript& script,
                            Recorder<HttpServerRecord>& record) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  std::string buf;
  std::optional<std::string> head;
  if (!hec) head = co_await read_head(stream, buf);
  if (head) {
    HttpRequest request;
    request.head = *head;
    // For "GET /x HTTP/1.1" the method is "GET", `rest` starts after the first space and the
    // target is "/x"; the min keeps substr in range when the line has no space.
    std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
    request.method = std::string(line.substr(0, line.find(' ')));
    std::string_view rest = line.substr(std::min(line.size(), request.method.size() + 1));
    request.target = std::string(rest.substr(0, rest.find(' ')));
    std::size_t length = 0;
    // Without the header the body is taken as empty.
    if (std::string value = request.header("content-length"); !value.empty()) length = std::stoul(value);
    char chunk[4096];
    bool complete = true;
    // Body bytes that arrived together with the head already count toward `length`.
    while (buf.size() < length) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
      if (ec) {
        complete = false;
        break;
      }
      buf.append(chunk, n);
    }
    // A connection lost mid-body is neither recorded nor answered.
    if (complete) {
      // Bytes beyond Content-Length are dropped.
      request.body = buf.substr(0, length);
      // Recorded before the script runs, so the test sees the request even when the action stalls.
      record.update([&](HttpServerRecord& r) { r.requests.push_back(request); });
      HttpAction action = script(request);
      if (action.stall) {
        co_await wait_until_gone(stream);
      } else {
        // Writes `bytes` once, then writes `repeat` over and over until a write fails, which
        // happens once the client goes away.
        auto [wec, n] = co_await asio::async_write(stream, asio::buffer(action.bytes), tuple);
        while (!wec && !action.repeat.empty()) {
          std::tie(wec, n) = co_await asio::async_write(stream, asio::buffer(action.repeat), tuple);
        }
        // CloseNotify sends a TLS close_notify first; HoldOpen waits for the client; any other end
        // kind goes straight to the plain TCP close below.
        if (action.end == HttpAction::End::CloseNotify) {
          co_await stream.async_shutdown(tuple);
        } else if (action.end == HttpAction::End::HoldOpen) {
          co_await wait_until_gone(stream);
        }
      }
    }
  }
  // Close errors are ignored, as the socket may already be dead.
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
  record.update([](HttpServerRecord& r) { ++r.gone; });
}

// Accepts until the acceptor fails, counting each connection before its serve coroutine starts;
// serve runs detached and keeps references, so ctx, script and record must outlive every
// connection.
asio::awaitable<void> accept_http(tcp::acceptor& acceptor, asio::ssl::context& ctx, const HttpScript& script,
                                  Recorder<HttpServerRecord>& record) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    record.update([](HttpServerRecord& r) { ++r.connections; });
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), ctx, script, record), asio::detached);
  }
}

// Copies one direction of a tunnel until it ends, then ends the other side's sending.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char chunk[16384];
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(chunk), tuple);
    if (rec) break;
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(chunk, n), tuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Half-closes `to`, so its peer sees EOF while the opposite direction keeps flowing.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tunnel(tcp::socket client, std::uint16_t upstream, Recorder<ConnectProxyRecord>& record) {
  using namespace asio::experimental::awaitable_operators;
  std::string buf;
  auto head = co_await read_head(client, buf);
  if (!head) co_return;
  std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
  std::size_t sp = line.find(' ');
  // "CONNECT backend.test:443 HTTP/1.1" gives "backend.test:443"; the target is only recorded, and
  // the connection always goes to the fixed upstream port.
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  record.update([&](ConnectProxyRecord& r) { r.targets.emplace_back(target); });
  tcp::socket up(client.get_executor());
  auto [cec] = co_await up.async_connect({asio::ip::address_v4::loopback(), upstream}, tuple);
  // A failed upstream connect drops the client with no answer.
  if (cec) co_return;
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto [wec, n] = co_await asio::async_write(client, asio::buffer(answer), tuple);
  if (wec) co_return;
  // Bytes the client sent right after the head are forwarded before pumping starts, or they would
  // be lost.
  if (!buf.empty()) co_await asio::async_write(up, asio::buffer(buf), tuple);
  // Runs both directions at once; the tunnel ends when both pumps have finished.
  co_await (pump(client, up) && pump(up, client));
}

asio::awaitable<void> accept_connect(tcp::acceptor& acceptor, std::uint16_t upstream,
                                     Recorder<ConnectProxyRecord>& record) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), tunnel(std::move(socket), upstream, record), asio::detached);
  }
}

// The calling thread's own mount namespace, with `cert_pem` bind-mounted over
// the bundle where the HTTPS client looks for its system roots.
bool mount_as_system_bundle(const std::string& cert_pem) {
  std::string bundle;
  // Asks libcurl for its built-in default CA bundle path; with no such path there is nothing to
  // mount over.
  if (CURL* curl = curl_easy_init()) {
    char* path = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
    curl_easy_cleanup(curl);
  }
  // unshare gives this thread a private mount namespace, and marking / recursively private keeps
  // the bind mount from propagating into the namespace it came from.
  if (bundle.empty() || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  std::string file = (std::filesystem::temp_directory_path() / "kelvo-test-ca-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place, so `file` then holds the real name.
  int fd = mkstemp(file.data());
  if (fd < 0) return false;
  // A short write counts as failure.
  bool written = write(fd, cert_pem.data(), cert_pem.size()) == static_cast<ssize_t>(cert_pem.size());
  close(fd);
  bool mounted = written && mount(file.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The mount keeps the contents; the name is not needed any more.
  unlink(file.c_str());
  return mounted;
}

}  // namespace

// Looks at each line after the request line for a case-insensitive "name:" prefix and returns the
// first match with leading spaces stripped, e.g. "Content-Length:  12" gives "12" for
// "content-length"; an absent header returns "", the same as an empty value.
std::string HttpRequest::header(std::string_view name) const {
  std::string wanted = lower(name) + ":";
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    // On the last line pos is npos, and substr with npos as the count takes the rest.
    std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    if (lower(line).starts_with(wanted)) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

// A complete response whose Content-Length is body.size(); the other HttpAction fields keep their
// defaults.
HttpAction reply(std::string_view status, std::string_view body, std::string_view content_type) {
  return {fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                      content_type, body.size(), body)};
}

// With this action the server records the request, sends nothing and waits for the client to hang
// up.
HttpAction stall() {
  HttpAction action;
  action.stall = true;
  return action;
}

// ctx_ is built from cert_ and record_, so both must be declared before it, and port_ reads back
// the ephemeral port the acceptor bound.
HttpServer::HttpServer(TestCert cert, HttpScript script, bool v6)
    : cert_(std::move(cert)),
      script_(std::move(script)),
      ctx_(recording_context(cert_, record_)),
      acceptor_(listen_loopback(thread_.io(), v6)),
      port_(acceptor_.local_endpoint().port()) {
  // Installs select_http11 as this context's ALPN choice.
  SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), select_http11, nullptr);
  asio::co_spawn(thread_.io(), accept_http(acceptor_, ctx_, script_, record_), asio::detached);
}

// Stops and joins the I/O thread before the members the coroutines refer to are destroyed.
HttpServer::~HttpServer() { thread_.stop(); }

ConnectProxy::ConnectProxy(std::uint16_t upstream)
    : upstream_(upstream), acceptor_(listen_loopback(thread_.io(), false)), port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(thread_.io(), accept_connect(acceptor_, upstream_, record_), asio::detached);
}

ConnectProxy::~ConnectProxy() { thread_.stop(); }

const TestCert& relay_cert() {
  // Generated on first use and shared by every later call in the process.
  static const TestCert cert = make_cert();
  return cert;
}

const TestCert& backend_cert() {
  static const TestCert cert = [] {
    CertOptions options;
    options.common_name = "backend.test";
    options.dns_names = {"backend.test"};
    return make_cert(options);
  }();
  return cert;
}

// Binds an ephemeral loopback port and closes it on return, leaving a port that most likely has no
// listener.
std::uint16_t closed_loopback_port() {
  asio::io_context io;
  return listen_loopback(io, false).local_endpoint().port();
}

bool trust_only_in_own_namespace(const std::string& cert_pem) {
  // Once per process: the switch is refused once other threads exist.
  static const std::optional<std::string> trusted =
      mount_as_system_bundle(cert_pem) ? std::optional<std::string>(cert_pem) : std::nullopt;
  // Only the first certificate passed in gets the mount; any later call with a different PEM
  // returns false, as does every call after a failed first attempt.
  return trusted == cert_pem;
}

}  // namespace kelvo::test_support
