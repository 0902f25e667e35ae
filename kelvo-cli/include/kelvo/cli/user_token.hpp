// The user token a wg run presents: the configured one, refreshed at the
// backend when possible (directly with --backend-url, else through the
// relays' management endpoints). A failed refresh keeps the configured token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/backend/backend_records.hpp"
#include "kelvo/client/config.hpp"
#include "kelvo/client/wg_values.hpp"

namespace kelvo::cli {

// Fails only when the configuration has no user token. The arguments are
// borrowed until the call completes.
boost::asio::awaitable<std::string> obtain_user_token(const std::vector<client::RelayEntry>& relays,
                                                      const std::vector<backend::ResolvePin>& pins,
                                                      const std::optional<std::string>& user_token,
                                                      const std::optional<std::string>& backend_url);

// Logs who the token is for and how long it lasts; never the token itself.
void log_user_token(const backend::IssuedToken& token, std::string_view source);

}  // namespace kelvo::cli
