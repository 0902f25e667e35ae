/*
 * Reads proxy settings from the environment, the lowercase variable winning over the uppercase one
 * and an empty value counting as unset.
 */
#include "kelvo/common/proxy_env.hpp"

#include <cstdlib>

namespace kelvo {

namespace {

std::optional<std::string> env_either(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> proxy_from_env(std::string_view scheme) {
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = env_either("https_proxy", "HTTPS_PROXY");
  if (scheme == "http") proxy = env_either("http_proxy", "HTTP_PROXY");
  // Other schemes, and http or https when unset, fall back to all_proxy.
  if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
  return proxy;
}

std::string no_proxy_from_env() { return env_either("no_proxy", "NO_PROXY").value_or(""); }

}  // namespace kelvo
