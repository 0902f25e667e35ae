// The client's side of the WebSocket upgrade (RFC 6455): the key a request
// carries, and the reading and checking of the relay's answer. The reading
// takes any stream, so an answer can also be read from bytes alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

using UpgradeAnswer = beast::http::response<beast::http::string_body>;

// The Sec-WebSocket-Key of a request: 16 random bytes in base64.
std::string upgrade_key(std::span<const std::uint8_t, 16> nonce);

// Whether a whole answer switches to the WebSocket protocol for `key`,
// checked in the WebSocket library's order and with its errors.
error_code check_upgrade_answer(const UpgradeAnswer& answer, const std::string& key);

// The most the answer's head may take.
inline constexpr std::size_t UPGRADE_HEAD_LIMIT = 8192;

// Reads the relay's answer to a request that carried `key`, within the HTTP
// library's bounds of a response, and checks it. What the relay sent after
// the answer stays in `received`.
template <class Stream>
asio::awaitable<error_code> read_upgrade_answer(Stream& stream, beast::flat_buffer& received, const std::string& key) {
  // The head whole (or its bound, or the end of the stream) before the
  // parser sees it. Given fewer bytes than an HTTP version ("HTTP/1.1"), the
  // HTTP library's parser waits for more and then looks for the head's end
  // only past what it had: how an answer read would depend on how it was
  // cut, and a head shorter than a version would never end.
  constexpr std::string_view HEAD_END = "\r\n\r\n";
  constexpr std::size_t VERSION_LENGTH = 8;
  error_code ec;
  for (std::size_t searched = 0;;) {
    std::string_view have(static_cast<const char*>(received.data().data()), received.size());
    std::size_t head_end = have.find(HEAD_END, searched);
    if (head_end != std::string_view::npos) {
      if (head_end + HEAD_END.size() < VERSION_LENGTH) co_return beast::http::error::bad_version;
      break;
    }
    if (have.size() >= UPGRADE_HEAD_LIMIT) break;
    searched = have.size() < HEAD_END.size() ? 0 : have.size() - (HEAD_END.size() - 1);
    std::size_t n = co_await stream.async_read_some(received.prepare(UPGRADE_HEAD_LIMIT - have.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    received.commit(n);
    if (ec == asio::error::eof) break;  // the parser then says what the answer lacks
    if (ec) co_return ec;
  }
  beast::http::response_parser<beast::http::string_body> answer;
  answer.header_limit(UPGRADE_HEAD_LIMIT);
  co_await beast::http::async_read(stream, received, answer, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) ec = check_upgrade_answer(answer.get(), key);
  co_return ec;
}

}  // namespace kelvo::transport::detail
