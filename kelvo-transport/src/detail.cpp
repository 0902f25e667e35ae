/*
 * Implements the two shared helpers: error_text routes operating-system codes through the
 * project's Error type, and send_close_notify writes our TLS close notification without waiting
 * for the relay's.
 */
#include "detail.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <system_error>

#include "kelvo/common/error.hpp"

namespace kelvo::transport::detail {

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error::from_system(std::error_code(ec.value(), std::system_category())).message();
  return ec.message();
}

asio::awaitable<error_code> send_close_notify(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
  SSL* ssl = stream.native_handle();
  // OR keeps any shutdown flags already set and adds the received one, so async_shutdown can
  // finish once ours is written.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  error_code ec;
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace kelvo::transport::detail
