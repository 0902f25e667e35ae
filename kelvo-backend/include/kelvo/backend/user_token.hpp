// The user token a wg run presents: the configured one, refreshed at the
// backend when possible (directly with --backend-url, else through the
// relays' management endpoints). A failed refresh keeps the configured token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/backend/backend_records.hpp"

namespace kelvo::backend {

// Fails only when the configuration has no user token. The arguments are
// borrowed until the call completes.
boost::asio::awaitable<std::string> obtain_user_token(const std::vector<RelayEntry>& relays,
                                                      const std::vector<ResolvePin>& pins,
                                                      const std::optional<std::string>& user_token,
                                                      const std::optional<std::string>& backend_url);

// Logs who the token is for and how long it lasts; never the token itself.
void log_user_token(const IssuedToken& token, std::string_view source);

}  // namespace kelvo::backend
