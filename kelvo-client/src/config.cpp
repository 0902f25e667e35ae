/*
 * Supplies the default SOCKS5 address as host:port text, listening on loopback only, port 1080.
 */
#include "kelvo/client/config.hpp"

namespace kelvo::client {

std::string default_socks5_addr() { return "127.0.0.1:1080"; }

}  // namespace kelvo::client
