// A blocking HTTP client for installer downloads, on libcurl.
//
// Plain GET requests without extra headers. Each request is bounded as a
// whole, from connecting through every redirect to the last byte of the
// body, by the client's limit. Server certificates are checked against the
// system's certificate authorities, with the host name. The proxy comes from
// the environment (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, either
// case) and is chosen again for each redirect, whose scheme may differ.
// Redirects (301, 302, 303, 307, 308) are followed up to MAX_REDIRECTS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kelvo::updater {

inline constexpr int MAX_REDIRECTS = 10;

class HttpClient {
 public:
  class Response;

  // Throws when libcurl cannot give a handle.
  explicit HttpClient(std::chrono::milliseconds request_limit);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends a GET for `url` and waits for the head of the final answer. No
  // answer, and an answer with a status from 400 to 599 (the error names the
  // status and the URL), throw. One response at a time.
  Response get(const std::string& url);

 private:
  struct Transfer;
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient::Response {
 public:
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) = delete;

  // What the head announced as the body's length (Content-Length).
  std::optional<std::uint64_t> content_length() const { return content_length_; }

  // Up to `buf.size()` bytes of the body, blocking until some arrive; 0 at
  // its end. A body cut short, a broken connection and the request's time
  // limit throw; such a body never ends with 0.
  std::size_t read(std::span<std::uint8_t> buf);

 private:
  friend class HttpClient;
  Response(Transfer* transfer, std::optional<std::uint64_t> content_length)
      : transfer_(transfer), content_length_(content_length) {}
  Transfer* transfer_;
  std::optional<std::uint64_t> content_length_;
};

}  // namespace kelvo::updater
