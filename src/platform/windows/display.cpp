#include "platform/display.h"

namespace si::platform {

std::optional<std::string> missing_display() {
    return std::nullopt;
}

std::string display_failure() {
    return "cannot open a window: the window system could not be started";
}

}  // namespace si::platform
