#include "platform/proxy.h"

namespace si::platform {

// POSIX systems have no proxy settings of their own beyond the environment variables that
// libcurl already reads.
std::optional<std::string> system_proxy_for(const std::string&) {
    return std::nullopt;
}

}  // namespace si::platform
