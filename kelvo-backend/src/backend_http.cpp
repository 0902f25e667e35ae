// The direct backend client on libcurl. A transfer blocks, so it runs on the
// runtime's blocking threads and resumes the awaiting coroutine when it ends.
#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/proxy_env.hpp"
#include "kelvo/common/runtime.hpp"

namespace kelvo::backend {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string port;  // the scheme's default when the URL names none
};

// Nothing when the URL does not parse; the transfer then reports it.
std::optional<UrlParts> url_parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts = UrlParts{scheme, port};
  }
  curl_free(scheme);
  curl_free(port);
  curl_url_cleanup(u);
  return parts;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (!grown) throw Error("out of memory building the HTTP request");
  (void)list.release();
  list.reset(grown);
}

// State of one transfer, seen by the header and body callbacks.
struct Transfer {
  CURL* curl = nullptr;
  bool (*read_body)(std::uint16_t) = nullptr;
  bool head_done = false;
  bool stopped = false;  // we ended the transfer after the head on purpose
  HttpReply reply;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim reply; the real head follows
  t.head_done = true;
  t.reply.status = static_cast<std::uint16_t>(code);
  char* type = nullptr;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    t.reply.content_type = type;
  }
  if (!t.read_body(t.reply.status)) {
    t.stopped = true;
    return 0;
  }
  // The body within the management route's bound: a longer declared one is
  // not read at all, an undeclared one only up to the bound.
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > static_cast<curl_off_t>(MAX_RESPONSE_BYTES)) {
    t.reply.body_error = Error(fmt::format("Content-Length {} exceeds cap {}", length, MAX_RESPONSE_BYTES));
    return 0;
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  std::size_t len = size * n;
  if (len > MAX_RESPONSE_BYTES - t.reply.body.size()) {
    t.reply.body_error = Error(fmt::format("body exceeded {} cap", MAX_RESPONSE_BYTES));
    return 0;
  }
  t.reply.body.insert(t.reply.body.end(), data, data + len);
  return len;
}

// What a transfer gives back, as values: no exception object is shared
// between the blocking thread and the caller's.
struct Outcome {
  std::optional<HttpReply> reply;
  std::optional<Error> error;
};

}  // namespace

struct BackendHttpClient::Handle {
  CURL* curl = nullptr;
  std::vector<ResolvePin> pins;
  std::mutex busy;  // one transfer at a time on the handle
  ~Handle() { curl_easy_cleanup(curl); }

  HttpReply perform(const std::string& url, const std::string& body,
                    bool (*read_body)(std::uint16_t));
};

HttpReply BackendHttpClient::Handle::perform(const std::string& url, const std::string& body,
                                             bool (*read_body)(std::uint16_t)) {
  std::lock_guard lock(busy);
  auto parts = url_parts(url);

  // Each pin replaces the name lookup of its host on the URL's port.
  Slist resolve;
  if (parts) {
    for (const ResolvePin& pin : pins) {
      std::string ip = pin.addr.address().to_string();
      if (pin.addr.address().is_v6()) ip = "[" + ip + "]";
      append(resolve, fmt::format("{}:{}:{}", pin.host, parts->port, ip));
    }
  }
  std::optional<std::string> proxy = proxy_from_env(parts ? parts->scheme : "");
  std::string no_proxy = no_proxy_from_env();

  Slist headers;
  append(headers, "Content-Type: application/json");

  Transfer t;
  t.curl = curl;
  t.read_body = read_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.value_or("").c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  // The lists and the buffer go with this frame: the handle keeps no pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

  // Ended by us: after the head on purpose, or at the body's bound.
  if (rc == CURLE_OK || t.stopped || t.reply.body_error) return std::move(t.reply);
  Error error(*errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (!t.head_done) throw error;
  t.reply.body_error = std::move(error);
  return std::move(t.reply);
}

BackendHttpClient::BackendHttpClient(std::vector<ResolvePin> pins) : handle_(std::make_shared<Handle>()) {
  global_init();
  handle_->curl = curl_easy_init();
  if (!handle_->curl) throw Error("failed to create the HTTP client");
  handle_->pins = std::move(pins);
  CURL* c = handle_->curl;
  // The timeout covers everything from connecting to the last body byte.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(BACKEND_REQUEST_TIMEOUT).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's own reply to CONNECT is not the backend's head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
}

BackendHttpClient::~BackendHttpClient() = default;
BackendHttpClient::BackendHttpClient(BackendHttpClient&&) noexcept = default;
BackendHttpClient& BackendHttpClient::operator=(BackendHttpClient&&) noexcept = default;

asio::awaitable<HttpReply> BackendHttpClient::post_json(std::string_view url, std::string_view body,
                                                        bool (*read_body)(std::uint16_t)) {
  // The transfer owns copies of all it uses, the handle included, so it may
  // outlive this call if the call is abandoned. It runs on the runtime's
  // blocking threads, which the runtime's shutdown lets finish.
  auto transfer = [](std::shared_ptr<Handle> handle, std::string url, std::string body,
                     bool (*read_body)(std::uint16_t)) -> asio::awaitable<Outcome> {
    Outcome outcome;
    try {
      outcome.reply = handle->perform(url, body, read_body);
    } catch (...) {
      outcome.error = current_error();
    }
    co_return outcome;
  };
  Outcome outcome = co_await hand_off(Runtime::current().blocking(),
                                      transfer(handle_, std::string(url), std::string(body), read_body));
  if (outcome.error) throw std::move(*outcome.error);
  co_return std::move(*outcome.reply);
}

BackendHttpClient build_backend_http_client(std::vector<ResolvePin> pins) {
  return BackendHttpClient(std::move(pins));
}

}  // namespace kelvo::backend
