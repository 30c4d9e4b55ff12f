#pragma once

namespace si::platform::win32 {

// Whether a start-up failure is also shown in a message box.
//
// A windowed program started from Explorer has no console and no standard error anybody
// reads, so the box is the only way the user learns why nothing opened. When there is a
// console, the text already appears there. When standard error goes to a file or a pipe,
// someone (a script, a test, a service wrapper) reads it, and a modal box would only block
// that reader with nobody at the desktop to close it.
constexpr bool should_show_message_box(bool has_console, bool stderr_redirected) {
    return !has_console && !stderr_redirected;
}

}  // namespace si::platform::win32
