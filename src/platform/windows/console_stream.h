#pragma once

#include <windows.h>

namespace si::platform::win32 {

enum class StreamKind { none, console, redirected };

// Where a standard handle leads. A windowed program started from Explorer has no handle at
// all; one started with its output redirected has a file or a pipe, or a character device
// such as NUL that somebody chose on purpose.
StreamKind classify(HANDLE stream);

}  // namespace si::platform::win32
