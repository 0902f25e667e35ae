// The client drives libcurl's multi interface itself, so that the body can be
// read in the caller's steps: curl hands over what arrives, and a transfer
// whose bytes are not taken yet is paused rather than buffered without end.
#include "kelvo/updater/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/common/error.hpp"
#include "kelvo/common/proxy_env.hpp"
#include "kelvo/common/text.hpp"

namespace kelvo::updater {

namespace {

using Clock = std::chrono::steady_clock;

// What the client keeps of the body before it pauses the transfer.
constexpr std::size_t PENDING_LIMIT = 64 * 1024;

// curl_global_init has to run before any handle is made, and call_once runs it a single time even
// when clients are created from several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string scheme_of(std::string_view url) { return ascii_lowercase(url.substr(0, url.find("://"))); }

}  // namespace

// Per-client state shared by get, read and the curl callbacks. The callbacks hold its address, and
// it lives on the heap, so moving the HttpClient does not move it.
struct HttpClient::Transfer {
  std::chrono::milliseconds limit;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};
  bool active = false;  // the easy handle is in the multi handle
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string status_line;  // of the latest head
  // Body bytes received but not yet handed to read. taken marks how far read has consumed them.
  std::vector<std::uint8_t> pending;
  std::size_t taken = 0;  // of `pending`
  // Set when on_body refused a chunk. read clears it and resumes the transfer.
  bool paused = false;

  ~Transfer() {
    stop();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // curl calls this for each header line of every response, including redirects and interim
  // answers. The status line is saved, and the blank line that ends a head marks it done once the
  // code is final.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* arg) {
    auto& t = *static_cast<Transfer*>(arg);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t.status_line = std::string(line.substr(0, line.find_first_of("\r\n")));
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t.head_done = true;  // an interim answer is followed by the real head
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* arg) {
    auto& t = *static_cast<Transfer*>(arg);
    // The check comes before the insert, so pending can exceed PENDING_LIMIT by one chunk: with 60
    // KiB unread, a 16 KiB chunk is still taken, reaching 76 KiB.
    if (t.pending.size() - t.taken >= PENDING_LIMIT) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again
    }
    t.pending.insert(t.pending.end(), data, data + size * n);
    return size * n;
  }

  std::string error_text() const {
    // Prefers curl's detailed message from the error buffer. start clears that buffer, so a
    // message from an earlier request is not reused.
    return error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(result));
  }

  void start(const std::string& url, std::chrono::milliseconds remaining) {
    // Every per-request field is reset, because the same Transfer serves each redirect hop and
    // each get.
    head_done = done = paused = false;
    result = CURLE_OK;
    error[0] = 0;
    status_line.clear();
    pending.clear();
    taken = 0;
    // Proxy settings are read per URL, so a redirect to another scheme picks that scheme's proxy.
    std::string proxy = proxy_from_env(scheme_of(url)).value_or("");
    std::string no_proxy = no_proxy_from_env();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty proxy also keeps curl from reading the variables itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    // Both limits take what is left of the whole get, with a minimum of 1 ms since curl reads 0 as
    // no limit. A deadline already passed makes the hop fail at once instead of leaving it
    // unbounded.
    const long remaining_ms = static_cast<long>(std::max<std::int64_t>(1, remaining.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining_ms);
    // curl's own connect limit (300 s) would cut the request before its whole limit.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, remaining_ms);
    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
    active = true;
  }

  void stop() {
    if (active) curl_multi_remove_handle(multi, easy);
    active = false;
  }

  // Lets curl work until `ready` holds or the transfer has ended.
  template <class Ready>
  void drive(Ready ready) {
    // Each round lets curl work, records the final result, then waits up to one second for
    // activity before checking ready again.
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
    }
  }
};

// Options set here hold for every request, and start adds the per-URL ones. If creation fails, the
// transfer_ member still destroys the Transfer.
HttpClient::HttpClient(std::chrono::milliseconds request_limit) : transfer_(std::make_unique<Transfer>()) {
  global_init();
  Transfer& t = *transfer_;
  t.limit = request_limit;
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  if (!t.multi || !t.easy) throw Error("failed to create the HTTP client");
  CURL* c = t.easy;
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, each with its own proxy
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's own answer to CONNECT is not the server's head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error.data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpClient::Response HttpClient::get(const std::string& url) {
  Transfer& t = *transfer_;
  // One deadline covers the whole chain of redirects, so each hop gets only the time that is left.
  const auto deadline = Clock::now() + t.limit;
  std::string current = url;
  try {
    for (int redirects = 0;; ++redirects) {
      t.start(current, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      // Waits only for the final head. The body keeps arriving through on_body until read takes
      // it.
      t.drive([&] { return t.head_done; });
      if (!t.head_done) throw Error(t.error_text());
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      char* location = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
      // A redirect code without a target URL is returned as a normal response.
      if (is_redirect(code) && location) {
        // MAX_REDIRECTS hops are followed and the next one throws. With 5, redirects 0 to 4 are
        // followed and the sixth redirect answer fails.
        if (redirects == MAX_REDIRECTS) {
          throw Error(fmt::format("too many redirects (more than {}) for url ({})", MAX_REDIRECTS, url));
        }
        current = location;
        // Taking the handle out lets start add it again for the next URL.
        t.stop();
        continue;
      }
      if (code >= 400 && code <= 599) {
        // The status line without its protocol: "404 Not Found".
        std::string_view status = t.status_line;
        std::size_t space = status.find(' ');
        // "HTTP/1.1 404 Not Found" gives "404 Not Found". A status line without a space falls back
        // to the numeric code.
        status = space == std::string_view::npos ? std::string_view() : status.substr(space + 1);
        throw Error(fmt::format("HTTP status {} for url ({})", status.empty() ? std::to_string(code) : status,
                                current));
      }
      curl_off_t length = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // The easy handle stays in the multi handle so read can continue the body. An unknown length
      // (-1) becomes nullopt.
      return Response(&t, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                      : std::nullopt);
    }
  } catch (...) {
    t.stop();
    throw;
  }
}

// Dropping a response aborts its transfer even if body bytes remain unread. The response points
// into the client's Transfer, so it must not outlive the client, and a new get restarts that same
// Transfer.
HttpClient::Response::~Response() {
  if (transfer_) transfer_->stop();
}

HttpClient::Response::Response(Response&& other) noexcept
    : transfer_(std::exchange(other.transfer_, nullptr)), content_length_(other.content_length_) {}

std::size_t HttpClient::Response::read(std::span<std::uint8_t> buf) {
  Transfer& t = *transfer_;
  for (;;) {
    // Buffered bytes are handed out first, so a failing transfer still delivers what arrived
    // before its error.
    if (t.taken < t.pending.size()) {
      std::size_t n = std::min(buf.size(), t.pending.size() - t.taken);
      std::copy_n(t.pending.begin() + static_cast<std::ptrdiff_t>(t.taken), n, buf.begin());
      t.taken += n;
      if (t.taken == t.pending.size()) {
        // Once everything is taken the buffer is emptied, so it does not grow across the whole
        // body.
        t.pending.clear();
        t.taken = 0;
      }
      return n;
    }
    if (t.done) {
      if (t.result != CURLE_OK) throw Error(t.error_text());
      return 0;
    }
    if (t.paused) {
      t.paused = false;
      // Resuming can pass the held chunk to on_body straight away, so the loop checks the buffer
      // again before driving.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    // Returns as soon as new bytes are buffered, curl pauses again, or the transfer ends.
    t.drive([&] { return t.taken < t.pending.size() || t.paused; });
  }
}

}  // namespace kelvo::updater
