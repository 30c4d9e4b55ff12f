#pragma once

#include <optional>
#include <string>

namespace si::platform {

// The proxy that the system's settings choose for `url`, in a form libcurl takes for
// CURLOPT_PROXY ("host:port", or "" for a direct connection). nullopt means the system has
// no say and libcurl's own defaults (its environment variables) apply, which is always the
// case on POSIX. On Windows: the user's WinINet settings, including an automatic
// configuration script, through WinHTTP.
std::optional<std::string> system_proxy_for(const std::string& url);

}  // namespace si::platform
