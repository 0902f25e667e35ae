// The proxy settings the environment gives an HTTP client. The variables are
// read in either case (lower case first), also the upper-case HTTP_PROXY that
// libcurl itself passes over; an empty value counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// The proxy for a request whose URL has `scheme` ("http" or "https"): the
// scheme's own variable, else ALL_PROXY.
std::optional<std::string> proxy_from_env(std::string_view scheme);

// The hosts that are reached directly (NO_PROXY), empty when unset.
std::string no_proxy_from_env();

}  // namespace kelvo
