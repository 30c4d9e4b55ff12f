#include "platform/startup_report.h"

#include <cstdio>

namespace si::platform {

void report_startup_failure(const std::string& message) {
    std::fprintf(stderr, "setup-installers: %s\n", message.c_str());
    std::fflush(stderr);
}

}  // namespace si::platform
