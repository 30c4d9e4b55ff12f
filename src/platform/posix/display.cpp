#include "platform/display.h"

#include <cstdlib>

namespace si::platform {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::optional<std::string> missing_display() {
    if (!variable("QT_QPA_PLATFORM").empty())
        return std::nullopt;
    if (!variable("DISPLAY").empty() || !variable("WAYLAND_DISPLAY").empty())
        return std::nullopt;
    return "needs a graphical desktop: no X11 or Wayland display was found (neither DISPLAY "
           "nor WAYLAND_DISPLAY is set)";
}

std::string display_failure() {
    std::string named;
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const std::string value = variable(name);
        if (!value.empty())
            named += (named.empty() ? "" : ", ") + std::string(name) + "=" + value;
    }
    return "needs a graphical desktop: the window system could not be started (" + named + ")";
}

}  // namespace si::platform
