#pragma once

#include <optional>
#include <string>

namespace si::platform {

// Why no window can be opened here, as one line for the user, or nothing when the window
// system looks usable. POSIX: an X11 or Wayland display must be named in the environment
// (DISPLAY, WAYLAND_DISPLAY), unless QT_QPA_PLATFORM chooses a platform itself. Windows
// always has its desktop.
std::optional<std::string> missing_display();

// What to tell the user when the window system could not be started after all (a display
// that is named but cannot be opened, say).
std::string display_failure();

}  // namespace si::platform
